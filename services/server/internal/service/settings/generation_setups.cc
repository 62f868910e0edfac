// Registration, listing, saving and resolving of generation provider setup values.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::service::settings {

// The stored document of one provider's values.
struct Settings::StoredSetup {
  int64_t version = 1;
  uint64_t revision = 0;  // 0 only while nothing is stored
  // Optional, so that a document without "values" can be told from one with an empty map. The
  // default is the empty map, which stands for nothing stored.
  std::optional<std::map<std::string, std::string>> values = std::map<std::string, std::string>();

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &StoredSetup::version),
      json::Field("revision", &StoredSetup::revision), json::Field("values", &StoredSetup::values));
};

// What is stored and what is in effect, side by side: an update compares and counts up from the
// document, while views and resolvers use the values.
struct Settings::SetupRead {
  StoredSetup document;
  SetupValues values;  // effective and normalised, secrets included
};

namespace {

// The sentinel with its text unchanged, keeping the cause reachable for diagnostics.
Error WithCause(const Error& sentinel, const Error& cause) {
  if (!cause) return sentinel;
  return WrapWithMessage(sentinel.Message(), {sentinel, cause});
}

std::string SetupKey(std::string_view provider_id) {
  return std::string(kGenerationSetupKeyPrefix) + std::string(provider_id);
}

bool IsSecret(const SetupField& field) { return field.kind == generationengine::kSetupFieldSecret; }

// Gives null for an unknown name. The pointer leads into capability.fields and is good only while
// that list is unchanged.
const SetupField* FindField(const SetupCapability& capability, std::string_view name) {
  for (const SetupField& f : capability.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Runs the plug-in's normaliser on a copy of values and checks what it gives back.
Result<SetupValues> NormalizeGenerationSetup(const SetupCapability& capability,
                                             const SetupValues& values) {
  if (!capability.normalize) return ErrGenerationSetupInvalid;
  Result<SetupValues> normalized = ErrGenerationSetupInvalid;
  // The normaliser is plug-in code and may throw; an exception becomes the same kind of error as a
  // refusal, so callers have one failure path.
  try {
    SetupValues copy = values;
    normalized = capability.normalize(copy);
  } catch (const std::exception& e) {
    return WithCause(ErrGenerationSetupInvalid, Errorf("setup normalizer threw: %s", e.what()));
  } catch (...) {
    return WithCause(ErrGenerationSetupInvalid, Error("setup normalizer threw"));
  }
  if (!normalized.ok()) return WithCause(ErrGenerationSetupInvalid, normalized.error());
  // The normaliser may leave a field out, which later counts as an empty value, but it may not add
  // a name the form lacks. A value of exactly kMaxGenerationSetupValue bytes still passes.
  for (const auto& [name, value] : *normalized) {
    if (FindField(capability, name) == nullptr || value.size() > kMaxGenerationSetupValue) {
      return ErrGenerationSetupInvalid;
    }
  }
  return normalized;
}

// Fills the view's values (non-secret fields) and credential flags (secret fields).
void FillEffectiveValues(const SetupCapability& capability, const SetupValues& values,
                         GenerationProviderSettings* view) {
  // Walks the form and not the values, so a field the normaliser left out still appears, as "" or
  // as a false flag. A secret's text stays out of the view; only whether it is non-empty is shown.
  for (const SetupField& f : capability.fields) {
    auto it = values.find(f.name);
    std::string value = it == values.end() ? "" : it->second;
    if (IsSecret(f)) {
      view->credentials[f.credential_id] = !value.empty();
    } else {
      view->values[f.name] = std::move(value);
    }
  }
}

}  // namespace

// A plug-in without a form is accepted and registers nothing. Every check comes before the lock
// and the insertion, so a refused registration leaves an earlier entry of the same id as it was.
Error Settings::RegisterGenerationProviderSetup(const Plugin& plugin,
                                                const std::vector<std::string>& read_only_fields) {
  if (!plugin.setup) return Error();
  if (strings::TrimSpace(plugin.id).empty()) return ErrGenerationSetupInvalid;
  Result<std::optional<SetupCapability>> frozen = generationengine::FreezeSetup(plugin.setup);
  if (!frozen.ok() || !*frozen) return ErrGenerationSetupInvalid;

  std::map<std::string, const CredentialSpec*> credentials;
  // The pointers lead into plugin.credentials, which outlives this call. If two declarations share
  // an id, the first one counts.
  for (const CredentialSpec& spec : plugin.credentials) credentials.emplace(spec.id, &spec);

  GenerationSetupEntry entry{.spec = std::make_shared<const SetupCapability>(std::move(**frozen)),
                             .read_only = {}};
  std::set<std::string> declared;
  for (const SetupField& f : entry.spec->fields) {
    declared.insert(f.name);
    if (!IsSecret(f)) continue;
    auto it = credentials.find(f.credential_id);
    if (it == credentials.end()) return ErrGenerationSetupInvalid;
    const std::string& kind = it->second->credential_kind;
    // An empty kind passes as an API key; a secret field bound to an "oauth" credential is
    // refused.
    if (!kind.empty() && kind != kCredentialKindAPIKey) return ErrGenerationSetupInvalid;
    // A secret's value comes from the credential reader, so it can't be edited through the setup
    // form or kept in its stored document.
    entry.read_only.insert(f.name);
  }
  for (const std::string& name : read_only_fields) {
    // A misspelt name fails the registration instead of quietly leaving the intended field
    // editable.
    if (declared.count(name) == 0) return ErrGenerationSetupInvalid;
    entry.read_only.insert(name);
  }

  std::lock_guard lock(generation_setup_mu_);
  // Registering an id again replaces its form but keeps its place: a, b, a lists as a, b. Each id
  // in the order list thus has an entry, which the at() in CurrentGenerationSetups relies on.
  auto [it, inserted] = generation_setup_entries_.insert_or_assign(plugin.id, std::move(entry));
  if (inserted) generation_setup_order_.push_back(plugin.id);
  return Error();
}

// An installed source takes the place of the registered forms altogether, even when it returns an
// empty list. It is called before generation_setup_mu_ is taken.
std::vector<ProviderSetup> Settings::CurrentGenerationSetups() const {
  if (GenerationSetupSource source = setup_source()) return source();
  std::lock_guard lock(generation_setup_mu_);
  std::vector<ProviderSetup> out;
  for (const std::string& id : generation_setup_order_) {
    out.push_back(ProviderSetup{id, *generation_setup_entries_.at(id).spec});
  }
  return out;
}

// A disabled provider and an unknown one both give nothing, so an update reports either as not
// found.
std::optional<ProviderSetup> Settings::FindCurrentGenerationSetup(
    std::string_view provider_id) const {
  if (!GenerationProviderEnabled(provider_id)) return std::nullopt;
  for (ProviderSetup& setup : CurrentGenerationSetups()) {
    if (setup.provider_id == provider_id) return std::move(setup);
  }
  return std::nullopt;
}

// Returns a copy, so the caller can go on using the entry after the lock is released, even if a
// new registration replaces it meanwhile.
std::optional<Settings::GenerationSetupEntry> Settings::FindEntry(
    std::string_view provider_id) const {
  std::lock_guard lock(generation_setup_mu_);
  auto it = generation_setup_entries_.find(provider_id);
  if (it == generation_setup_entries_.end()) return std::nullopt;
  return it->second;
}

// Builds the effective values in layers: defaults for plain fields, credentials for secret ones,
// then the stored values on top, and last the normaliser over the whole. With default "a" and
// stored "b" the normaliser sees "b"; with nothing stored it sees "a". A context already done
// returns its own error; other failures come back as unavailable.
Result<Settings::SetupRead> Settings::ReadGenerationSetup(const Context& ctx,
                                                          std::string_view provider_id,
                                                          const SetupCapability& capability,
                                                          const GenerationSetupEntry& entry) const {
  if (ctx.Done()) return ctx.Err();
  SetupRead read;
  // Without a store the read goes on as if nothing had been saved, with revision 0 and no stored
  // values.
  if (app_settings_) {
    Result<std::optional<std::string>> stored = app_settings_->GetAppSetting(SetupKey(provider_id));
    if (!stored.ok()) return WithCause(ErrGenerationSetupUnavailable, stored.error());
    if (stored->has_value()) {
      const std::string& text = **stored;
      // Tested before parsing, so no work is spent on an oversized document.
      if (text.size() > kMaxGenerationSetupDocument) return ErrGenerationSetupUnavailable;
      StoredSetup document;
      // Drops the default empty map; otherwise a document lacking "values" would pass the check
      // below as one that sets nothing.
      document.values.reset();
      if (Error err = json::UnmarshalComplete(text, &document)) {
        return WithCause(ErrGenerationSetupUnavailable, err);
      }
      // Revision 0 is kept for "nothing stored" and the first save writes 1, so a stored 0 is
      // refused like any other damaged document.
      if (document.version != 1 || document.revision == 0 ||
          document.revision > kMaxGenerationSetupRevision || !document.values) {
        return ErrGenerationSetupUnavailable;
      }
      read.document = std::move(document);
    }
  }

  SetupValues values;
  for (const SetupField& f : capability.fields) {
    if (!IsSecret(f)) {
      values[f.name] = f.default_value;
      continue;
    }
    // Asked only for secret fields, so a form without them works with no credential reader. An
    // unset secret arrives as an empty value and is left to the normaliser to judge.
    if (!credentials_) return ErrGenerationSetupUnavailable;
    Result<StoredCredential> secret = credentials_->Get(f.credential_id);
    if (!secret.ok()) return WithCause(ErrGenerationSetupUnavailable, secret.error());
    values[f.name] = std::move(secret->value);
  }
  // A stored name that the form lacks, or that is now read-only, fails the whole read instead of
  // being skipped. Updates read first as well, so they stop here and do not overwrite such a
  // document.
  for (const auto& [name, value] : *read.document.values) {
    if (FindField(capability, name) == nullptr || entry.read_only.count(name) != 0 ||
        value.size() > kMaxGenerationSetupValue) {
      return ErrGenerationSetupUnavailable;
    }
    values[name] = value;
  }
  Result<SetupValues> normalized = NormalizeGenerationSetup(capability, values);
  // The invalid-input error is wrapped as unavailable, because the values at fault come from
  // storage, defaults or credentials and not from a request.
  if (!normalized.ok()) return WithCause(ErrGenerationSetupUnavailable, normalized.error());
  read.values = std::move(*normalized);
  return read;
}

// Fills the parts that need no stored value, so a view can be given even when reading fails; the
// callers add revision, values and credential flags. A null entry makes every field read-only.
GenerationProviderSettings Settings::GenerationSetupView(std::string_view provider_id,
                                                         const SetupCapability& capability,
                                                         const GenerationSetupEntry* entry) const {
  GenerationProviderSettings view;
  view.id = std::string(provider_id);
  view.label = capability.label;
  view.description = capability.description;
  // Several credential groups may belong to one provider and repeat an id; each id is listed once,
  // where it first appears.
  std::set<std::string> seen;
  for (const ProviderCredentials& group : GenerationCredentialGroups()) {
    if (group.provider_id != provider_id) continue;
    for (const CredentialSpec& spec : group.credentials) {
      if (seen.insert(spec.id).second) view.credential_ids.push_back(spec.id);
    }
  }
  for (const SetupField& f : capability.fields) {
    bool read_only =
        IsSecret(f) || entry == nullptr || !app_settings_ || entry->read_only.count(f.name) != 0;
    // The default is sent blank here; it shows up only as an effective value, once
    // FillEffectiveValues has run.
    view.fields.push_back(GenerationProviderSettingField{.name = f.name,
                                                         .label = f.label,
                                                         .kind = f.kind,
                                                         .default_value = "",
                                                         .placeholder = f.placeholder,
                                                         .help = f.help,
                                                         .credential_id = f.credential_id,
                                                         .read_only = read_only});
  }
  return view;
}

// Failures go into the view's problem text instead of an error, so one provider with an unreadable
// document doesn't take the whole list down. A context that ends before the read is reported there
// too.
GenerationProviderSettings Settings::GenerationSetupDTO(const Context& ctx,
                                                        std::string_view provider_id,
                                                        const SetupCapability& capability) const {
  const std::optional<GenerationSetupEntry> entry = FindEntry(provider_id);
  GenerationProviderSettings view =
      GenerationSetupView(provider_id, capability, entry ? &*entry : nullptr);
  // A form that changed since it was registered may not match what is stored.
  if (!entry || entry->spec->fields != capability.fields) {
    view.problem = ErrGenerationSetupUnavailable.Message();
    return view;
  }
  Result<SetupRead> read = ReadGenerationSetup(ctx, provider_id, capability, *entry);
  if (!read.ok()) {
    view.problem = ErrGenerationSetupUnavailable.Message();
    return view;
  }
  view.revision = read->document.revision;
  FillEffectiveValues(capability, read->values, &view);
  return view;
}

Result<GenerationProviderSettingsList> Settings::ListGenerationProviderSettings(
    const Context& ctx) const {
  GenerationProviderSettingsList list;
  for (const ProviderSetup& setup : CurrentGenerationSetups()) {
    if (!GenerationProviderEnabled(setup.provider_id)) continue;
    // Tested before each provider, since each may mean several reads; once the context is done,
    // the views gathered so far are dropped and its error is returned.
    if (ctx.Done()) return ctx.Err();
    list.providers.push_back(GenerationSetupDTO(ctx, setup.provider_id, setup.capability));
  }
  return list;
}

// Runs ApplyGenerationSetupUpdate directly or, when a mutation wrapper is installed, hands it over
// as a callback. The wrapper passes on only an Error, so the new view is carried out through
// result.
Result<GenerationProviderSettings> Settings::UpdateGenerationProviderSettings(
    const Context& ctx, std::string_view provider_id,
    const GenerationProviderSettingsUpdate& update) {
  // Looked up first so that an unknown provider doesn't reach the wrapper. The callback looks
  // again, because the provider may have been disabled by the time it runs.
  if (!FindCurrentGenerationSetup(provider_id)) return ErrGenerationSetupNotFound;
  // Stays empty until apply has run, which is how a wrapper that never called it is noticed below.
  std::optional<Result<GenerationProviderSettings>> result;
  auto apply = [&]() -> Error {
    result = ApplyGenerationSetupUpdate(ctx, provider_id, update);
    return result->ok() ? Error() : result->error();
  };
  GenerationSetupMutation mutation = setup_mutation();
  Error err = mutation ? mutation(ctx, provider_id, apply) : apply();
  if (err) return err;
  // A wrapper that reports success without applying saved nothing.
  if (!result) return ErrGenerationSetupUnavailable;
  return std::move(*result);
}

// Saves only if the caller edited the latest revision. If two users open revision 3, the first to
// change something stores 4 and the second, still sending 3, gets the conflict error. The write
// mutex joins the read, the comparison and the store into one step among updates of this object.
Result<GenerationProviderSettings> Settings::ApplyGenerationSetupUpdate(
    const Context& ctx, std::string_view provider_id,
    const GenerationProviderSettingsUpdate& update) {
  if (ctx.Done()) return ctx.Err();
  std::optional<ProviderSetup> current = FindCurrentGenerationSetup(provider_id);
  if (!current) return ErrGenerationSetupNotFound;
  const SetupCapability& capability = current->capability;

  // Writers of stored values are serialised with each other only; readers never wait here.
  std::lock_guard write(generation_setup_write_mu_);
  const std::optional<GenerationSetupEntry> entry = FindEntry(provider_id);
  if (!entry || !app_settings_ || entry->spec->fields != capability.fields) {
    return ErrGenerationSetupUnavailable;
  }
  PLUVO_ASSIGN_OR_RETURN(SetupRead read, ReadGenerationSetup(ctx, provider_id, capability, *entry));
  if (update.revision != read.document.revision) return ErrGenerationSetupConflict;
  // Missing values are refused, but an empty map is allowed: on a first save it still stores the
  // editable fields with their normalised defaults.
  if (!update.values || update.values->size() > capability.fields.size()) {
    return ErrGenerationSetupInvalid;
  }
  // Starting from the effective values lets an update name just the fields it changes, and gives
  // the normaliser the complete set, secrets included.
  SetupValues merged = read.values;
  for (const auto& [name, value] : *update.values) {
    if (FindField(capability, name) == nullptr || entry->read_only.count(name) != 0 ||
        value.size() > kMaxGenerationSetupValue) {
      return ErrGenerationSetupInvalid;
    }
    merged[name] = value;
  }
  PLUVO_ASSIGN_OR_RETURN(SetupValues normalized, NormalizeGenerationSetup(capability, merged));

  // Read-only fields are left out, which keeps secrets out of the document; ReadGenerationSetup
  // would also refuse a document that holds one. An editable field the normaliser dropped is
  // stored as "".
  std::map<std::string, std::string> stored;
  for (const SetupField& f : capability.fields) {
    if (entry->read_only.count(f.name) != 0) continue;
    auto it = normalized.find(f.name);
    stored[f.name] = it == normalized.end() ? "" : it->second;
  }

  uint64_t revision = read.document.revision;
  // Saving the same values again writes nothing and keeps the revision, so it doesn't turn other
  // open forms into conflicts.
  if (stored != *read.document.values) {
    // One more step would give a revision that ReadGenerationSetup refuses, leaving the provider's
    // settings unreadable.
    if (revision >= kMaxGenerationSetupRevision) return ErrGenerationSetupUnavailable;
    StoredSetup next{.version = 1, .revision = revision + 1, .values = std::move(stored)};
    std::string text = json::Marshal(next);
    // The same limit as on reading, so a document too large to be read back is not stored.
    if (text.size() > kMaxGenerationSetupDocument) return ErrGenerationSetupInvalid;
    // The last point at which a cancelled request can stop without having changed anything.
    if (ctx.Done()) return ctx.Err();
    if (Error err = app_settings_->SetAppSetting(SetupKey(provider_id), text)) {
      return WithCause(ErrGenerationSetupUnavailable, err);
    }
    revision = next.revision;
  }

  // The view is built from the values just normalised, without a second read, so it shows what
  // this update led to even if another follows at once.
  GenerationProviderSettings view = GenerationSetupView(provider_id, capability, &*entry);
  view.revision = revision;
  FillEffectiveValues(capability, normalized, &view);
  return view;
}

// The returned function keeps a pointer to this object, which has to outlive it. It looks up the
// entry and reads anew on each call, so later saves, new secrets and repeated registrations take
// effect without a new resolver. It uses the registered form, not the one from an installed
// source, and its result includes the secrets.
GenerationSetupResolver Settings::GenerationProviderSetupResolver(std::string provider_id) const {
  return [this, id = std::move(provider_id)](const Context& ctx) -> Result<SetupValues> {
    const std::optional<GenerationSetupEntry> entry = FindEntry(id);
    if (!entry) return ErrGenerationSetupUnavailable;
    PLUVO_ASSIGN_OR_RETURN(SetupRead read, ReadGenerationSetup(ctx, id, *entry->spec, *entry));
    return std::move(read.values);
  };
}

}  // namespace pluvo::service::settings
