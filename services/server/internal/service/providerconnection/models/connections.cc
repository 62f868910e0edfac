/*
 * Keeps the model connection profiles as one JSON document with a revision, and turns that
 * document plus the credential store into the settings answer. Profiles pass through
 * NormalizeProfile on every way in: a save, a migration and a plain read, so the code past it can
 * rely on slugged ids and at least one model per profile. Reads go without a lock unless the
 * document is blank and has to be migrated; saves, key changes and migration run under
 * settings_mu_. A save compares revisions, clears keys that no longer belong to their host, writes
 * the document, and then notifies the installed callback with no lock held.
 */
#include "services/server/internal/service/providerconnection/models/connections.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_value.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/credentials/service.h"

namespace pluvo::service::providerconnection::models {
namespace {

namespace pluginapi = modelplugins::pluginapi;
using pluginapi::AgentContribution;
using pluginapi::AgentModel;

// A suffix, which Migrate appends to the name of the legacy setting it read; the two constants
// below are complete setting names used by Persist. A backup that already exists is left as it is,
// so each holds the first copy taken.
constexpr std::string_view kBackupBeforeV2 = ".backup-before-v2";
constexpr std::string_view kBackupRemovingDefaults =
    "agent.model-connections.v2.backup-before-removing-defaults";
constexpr std::string_view kBackupAgentOnly = "agent.model-connections.v2.backup-before-agent-only";

bool HasLineBreakOrNUL(std::string_view text) {
  // The explicit length 3 matters: built from the bare literal, the view would end at the NUL and
  // only CR and LF would be looked for.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The check used when no declaration is at hand, as in Decode. It accepts or refuses but alters
// nothing. The two limits may be equal: a window of 8192 with 8192 output tokens passes, while
// 4096 with 8192 is refused.
Result<AgentModel> CheckModelWithoutDeclaration(AgentModel model) {
  if (strings::TrimSpace(model.id).empty() || HasLineBreakOrNUL(model.id) ||
      model.context_window < 1 || model.max_tokens < 1 || model.context_window < model.max_tokens) {
    return Errorf("%w: invalid model definition", ErrInvalidSettings);
  }
  return model;
}

// Works on a copy and returns the form that is stored. With a declaration its protocols and model
// rules apply; without one the protocol need only be present and each model pass the basic check.
Result<ProfileMutation> NormalizeProfile(const std::optional<AgentContribution>& declaration,
                                         const ProfileMutation& given) {
  ProfileMutation out = given;
  // Ids go through the same slugging as names. Slugging a slug changes nothing, so reading a
  // stored profile again keeps its id and with it the name of its key slot.
  out.id = ProfileIDFromName(given.id);
  if (out.id.empty()) out.id = ProfileIDFromName(given.name);
  if (out.id.empty()) return Errorf("%w: profile id is required", ErrInvalidSettings);
  out.name = strings::TrimSpaceCopy(given.name);
  if (out.name.empty()) out.name = out.id;
  // Trailing slashes go so that a path such as "/models" can be appended without doubling them.
  out.base_url = std::string(strings::TrimRight(strings::TrimSpace(given.base_url), "/"));
  if (!ValidHTTPURL(out.base_url)) {
    return Errorf("%w: baseURL must be an http(s) URL", ErrInvalidSettings);
  }
  if (declaration) {
    // The default protocol comes from the declaration, so a stored profile with an empty protocol
    // is refused when Decode reads it.
    if (out.protocol.empty() && declaration->profile_rules) {
      out.protocol = declaration->profile_rules->default_protocol;
    }
    auto found = declaration->protocols.find(out.protocol);
    // A protocol listed with an empty value counts as unsupported, just like one that is not
    // listed.
    if (found == declaration->protocols.end() || found->second.empty()) {
      return Errorf("%w: unsupported protocol", ErrInvalidSettings);
    }
  } else if (out.protocol.empty()) {
    return ErrInvalidSettings;
  }
  std::vector<AgentModel> models = given.models;
  // A profile sent without a model list is described by its flat fields, which become a list of
  // one. The list is therefore not empty below, and taking front() after the loop is valid.
  if (models.empty()) {
    models.push_back(AgentModel{.id = given.model,
                                .input = given.input,
                                .reasoning = given.reasoning,
                                .context_window = given.context_window,
                                .max_tokens = given.max_tokens});
  }
  out.models.clear();
  std::set<std::string> seen;
  for (const AgentModel& model : models) {
    Result<AgentModel> normalized =
        declaration ? pluginapi::NormalizeProfileModel(declaration->profile_rules, model)
                    : CheckModelWithoutDeclaration(model);
    // What the connector's rules refuse is the user's to correct, never an internal error.
    if (!normalized.ok()) return Errorf("%w: %v", ErrInvalidSettings, normalized.error());
    // Compared after normalisation, so two entries clash if the rules bring them to the same id.
    if (!seen.insert(normalized->id).second) {
      return Errorf("%w: duplicate model", ErrInvalidSettings);
    }
    out.models.push_back(std::move(normalized).value());
  }
  // The flat fields mirror the first model. When a list was sent, whatever the flat fields held is
  // overwritten here, so the two forms cannot disagree in the stored document.
  const AgentModel& first = out.models.front();
  out.model = first.id;
  out.input = first.input;
  out.reasoning = first.reasoning;
  out.context_window = first.context_window;
  out.max_tokens = first.max_tokens;
  return out;
}

// All or nothing: the first profile that fails ends the call with its error. An empty list is
// valid and gives an empty result.
Result<std::vector<ProfileMutation>> NormalizeSettings(
    const std::optional<AgentContribution>& declaration,
    const std::vector<ProfileMutation>& profiles) {
  std::vector<ProfileMutation> out;
  std::set<std::string> ids;
  for (const ProfileMutation& given : profiles) {
    PLUVO_ASSIGN_OR_RETURN(ProfileMutation profile, NormalizeProfile(declaration, given));
    // Checked on the slugged id: profiles sent with the ids "My API" and "my-api" both become
    // "my-api" and are refused, since they would share one key slot.
    if (!ids.insert(profile.id).second) {
      return Errorf("%w: duplicate profile id", ErrInvalidSettings);
    }
    out.push_back(std::move(profile));
  }
  return out;
}

// An absent setting and one of nothing but whitespace are treated alike, as no document yet.
bool Blank(const std::optional<std::string>& value) {
  return !value || strings::TrimSpace(*value).empty();
}

// The answer's form of a profile: its fields and the key's state in place of the key.
struct ProfileView {
  std::string id;
  std::string name;
  std::string base_url;
  std::string model;
  std::string protocol;
  std::vector<std::string> input;
  bool reasoning = false;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  bool enabled = false;
  std::vector<AgentModel> models;
  APIKeyState api_key;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ProfileView::id), json::Field("name", &ProfileView::name),
      json::Field("baseURL", &ProfileView::base_url), json::Field("model", &ProfileView::model),
      json::Field("protocol", &ProfileView::protocol), json::Field("input", &ProfileView::input),
      json::Field("reasoning", &ProfileView::reasoning),
      json::Field("contextWindow", &ProfileView::context_window),
      json::Field("maxTokens", &ProfileView::max_tokens),
      json::Field("enabled", &ProfileView::enabled), json::Field("models", &ProfileView::models),
      json::Field("apiKey", &ProfileView::api_key));
};

// The JSON shape of SettingsResponse. There a profile sits beside its key state; here both are
// flattened into one object per profile.
struct ResponseView {
  uint64_t revision = 0;
  std::vector<ProfileView> profiles;
  std::vector<Connection> connections;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("revision", &ResponseView::revision),
                      json::Field("profiles", &ResponseView::profiles),
                      json::Field("connections", &ResponseView::connections));
};

// "agent" is put in unasked because Response calls this only for contributions that have an agent
// part. The rest follow in the fixed order of the array, whatever order the plug-in used.
std::vector<std::string> Capabilities(const pluginapi::Contributions& contributions) {
  std::vector<std::string> out = {"agent"};
  for (const char* kind : {"text", "image", "video", "audio"}) {
    if (contributions.Has(kind)) out.push_back(kind);
  }
  return out;
}

std::string LabelEn(const pluginapi::LocalizedText& label) {
  // There is no fallback to another language: a label without an "en" text comes out empty.
  auto found = label.find("en");
  return found == label.end() ? std::string() : found->second;
}

}  // namespace

// Lower-cases, turns each run of other bytes into one hyphen and trims hyphens and underscores
// from both ends: " My API v1.5!" gives "my-api-v1-5". It works on bytes, so a name written wholly
// in non-ASCII letters gives an empty string, which NormalizeProfile refuses when the id gives
// nothing either.
std::string ProfileIDFromName(std::string_view name) {
  std::string lowered = strings::ToLowerASCII(strings::TrimSpace(name));
  std::string out;
  bool in_run = false;
  for (char c : lowered) {
    // Done before the test below, so a dot counts as a kept character and dots are not collapsed:
    // "a..b" gives "a--b", whereas "a" and "b" with two spaces between them give "a-b".
    if (c == '.') c = '-';
    bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (kept) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  return std::string(strings::Trim(out, "-_"));
}

// Accepts a plain base that a path can be appended to as text; after a query or fragment the path
// would land in the wrong part. User info is refused too. A bare trailing "?" leaves the query
// empty and shows only in force_query, and a bare "#" leaves the fragment empty, hence the search
// for the character itself.
bool ValidHTTPURL(std::string_view text) {
  Result<URL> parsed = ParseURL(strings::TrimSpace(text));
  if (!parsed.ok()) return false;
  return (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty() &&
         !parsed->user && parsed->raw_query.empty() && !parsed->force_query &&
         parsed->fragment.empty() && strings::TrimSpace(text).find('#') == std::string_view::npos;
}

namespace {

// "scheme://host:port" of an HTTP URL, the host lower-cased and the port written out.
std::optional<std::string> KeyOrigin(std::string_view base_url) {
  Result<URL> url = ParseURL(strings::TrimSpace(base_url));
  if (!url.ok() || url->host.empty()) return std::nullopt;
  std::string host = strings::ToLowerASCII(url->host);
  std::string port;
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');  // an IPv6 literal holds colons of its own
  // A colon separates a port only if it comes after the closing bracket. A bracketed literal
  // without a port has its last colon inside the brackets, so it stays whole and gets the default
  // port below.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // Writing the default out makes an https host with no port equal to the same host with port 443.
  // A colon with nothing after it ends up here as well.
  if (port.empty()) port = url->scheme == "https" ? "443" : "80";
  return url->scheme + "://" + host + ":" + port;
}

}  // namespace

bool SameKeyOrigin(std::string_view saved_base_url, std::string_view base_url) {
  std::optional<std::string> saved = KeyOrigin(saved_base_url);
  // The test of saved is needed because two empty optionals compare equal: without it, two URLs
  // that both fail to parse would count as the same origin.
  return saved && saved == KeyOrigin(base_url);
}

// Reads, writes and clears all build the slot name here from the stored id. Changing the format
// would cut existing profiles off from their saved keys.
std::string ProfileKeyName(std::string_view profile_id) {
  return "model-connection:" + std::string(profile_id) + ":api-key";
}

Result<std::string> SettingsResponseJSON(const SettingsResponse& response) {
  ResponseView view{.revision = response.revision, .connections = response.connections};
  for (const Profile& p : response.profiles) {
    const ProfileMutation& m = p.profile;
    // Fields are copied by name, so one added to ProfileMutation must be added here and in
    // ProfileView or the answer will silently lack it.
    view.profiles.push_back(ProfileView{.id = m.id,
                                        .name = m.name,
                                        .base_url = m.base_url,
                                        .model = m.model,
                                        .protocol = m.protocol,
                                        .input = m.input,
                                        .reasoning = m.reasoning,
                                        .context_window = m.context_window,
                                        .max_tokens = m.max_tokens,
                                        .enabled = m.enabled,
                                        .models = m.models,
                                        .api_key = p.api_key});
  }
  return json::MarshalChecked(view);
}

// The token is drawn before construction because a constructor cannot return an Error; the private
// constructor leaves this as the way in.
Result<std::unique_ptr<Connections>> Connections::Create(ConnectionsOptions options) {
  Result<std::string> token = crypto::RandomHex(32);
  if (!token.ok()) return Errorf("creating Pi Quorvel bridge token: %w", token.error());
  return std::unique_ptr<Connections>(new Connections(std::move(options), *std::move(token)));
}

// client_ reads options_.transport, not the moved-from parameter. This relies on options_ being
// declared before client_ in the class, since members are initialised in declaration order.
Connections::Connections(ConnectionsOptions options, std::string token)
    : options_(std::move(options)),
      bridge_token_(std::move(token)),
      client_(httpclient::ClientOptions{.transport = options_.transport}) {
  options_.quorvel_base_url =
      std::string(strings::TrimRight(strings::TrimSpace(options_.quorvel_base_url), "/"));
}

// The last model-profiles declaration of the enabled plug-ins; the custom-profile admission
// holds only while exactly one plug-in declares it.
std::optional<AgentContribution> Connections::ProfileDeclaration() {
  // Used to admit saves and key changes. With none or with several declaring plug-ins the answer
  // is empty and those calls return ErrPluginMissing, while GetSettings does not ask and keeps
  // working.
  if (!options_.declarations) return std::nullopt;
  std::optional<AgentContribution> found;
  int count = 0;
  for (const AgentDeclaration& d : options_.declarations->AgentDeclarations()) {
    if (d.contributions.agent && d.contributions.agent->service == kModelProfilesService) {
      found = d.contributions.agent;
      ++count;
    }
  }
  // A count of 1 also guarantees that found holds a value, so the order of the two tests matters.
  if (count != 1 || !found->profile_rules) return std::nullopt;
  return found;
}

Result<Connections::Stored> Connections::Load() {
  if (!options_.app_settings) return ErrStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw,
                         options_.app_settings->GetAppSetting(kSettingsKey));
  if (!Blank(raw)) return Decode(*raw);
  // Only the first read migrates, and that writes: it runs as a writer.
  std::lock_guard lock(settings_mu_);
  // LoadLocked reads the setting again. Another thread may have migrated between the unlocked read
  // and the lock, and then its document is decoded instead of being migrated a second time.
  return LoadLocked();
}

// Does not take settings_mu_ itself: its callers already hold it, and a std::mutex locked twice by
// one thread is undefined behaviour.
Result<Connections::Stored> Connections::LoadLocked() {
  if (!options_.app_settings) return ErrStoreUnavailable;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw,
                         options_.app_settings->GetAppSetting(kSettingsKey));
  if (Blank(raw)) return Migrate();
  return Decode(*raw);
}

Result<Connections::Stored> Connections::Decode(std::string_view raw) {
  SettingsMutation decoded;
  // Unknown members are let through so that documents still carrying ones this code no longer
  // maps, such as "defaults", can be read.
  if (Error err = json::Unmarshal(raw, &decoded, {.allow_unknown_fields = true})) {
    return Errorf("%w: saved model connections are unreadable", ErrInvalidSettings);
  }
  // Zero is what a missing revision decodes to, and the first document is written with 1, so zero
  // marks a broken document. The upper bound is the largest integer range a JSON client using
  // doubles can hold exactly.
  if (decoded.revision == 0 || decoded.revision > kMaxRevision) return ErrInvalidSettings;
  // No declaration is passed, so stored profiles stay readable while their plug-in is disabled.
  // One bad profile makes the whole document fail.
  PLUVO_ASSIGN_OR_RETURN(std::vector<ProfileMutation> profiles,
                         NormalizeSettings(std::nullopt, decoded.profiles));
  return Stored{decoded.revision, std::move(profiles)};
}

// Tries the v1 setting, then the relay one; with neither, an empty document is written at revision
// 1, so later reads find something and do not come here. Persist runs last: if an earlier step
// fails, the setting stays blank and the next read starts over. Repeating is harmless because
// existing keys and backups are kept.
Result<Connections::Stored> Connections::Migrate() {
  std::string source(kLegacyV1Key);
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw,
                         options_.app_settings->GetAppSetting(source));
  if (Blank(raw)) {
    source = std::string(kLegacyRelayKey);
    PLUVO_ASSIGN_OR_RETURN(raw, options_.app_settings->GetAppSetting(source));
  }
  std::vector<ProfileMutation> profiles;
  if (!Blank(raw)) {
    SettingsMutation legacy;
    if (Error err = json::Unmarshal(*raw, &legacy, {.allow_unknown_fields = true})) {
      return Errorf("%w: legacy model connections are unreadable", ErrInvalidSettings);
    }
    // The rules come from Hosted's entry, not from the enabled plug-ins, so the outcome does not
    // hang on which plug-in is on. The revision in the legacy document is ignored.
    PLUVO_ASSIGN_OR_RETURN(
        profiles, NormalizeSettings(pluginapi::Hosted("custom-api").agent, legacy.profiles));
    // For this source keys are looked up under another slot prefix and copied to the slot
    // ProfileKey reads. Without a key store the migration stops before anything is written.
    if (source == kLegacyRelayKey) {
      if (!options_.keys) return ErrStoreUnavailable;
      for (const ProfileMutation& p : profiles) {
        PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential old,
                               options_.keys->Get("codex-relay:" + p.id + ":api-key"));
        PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential now,
                               options_.keys->Get(ProfileKeyName(p.id)));
        // A key already in the new slot wins; the old slot is left untouched.
        if (now.value.empty() && !old.value.empty()) {
          PLUVO_TRY(options_.keys->Set(ProfileKeyName(p.id), old.value));
        }
      }
    }
    const std::string backup = source + std::string(kBackupBeforeV2);
    PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> existing,
                           options_.app_settings->GetAppSetting(backup));
    if (!existing) PLUVO_TRY(options_.app_settings->SetAppSetting(backup, *raw));
  }
  PLUVO_TRY(Persist(1, profiles));
  return Stored{1, std::move(profiles)};
}

// Expects settings_mu_ to be held. Encoding comes first, so a document that cannot be encoded
// leaves the store as it was.
Error Connections::Persist(uint64_t revision, const std::vector<ProfileMutation>& profiles) {
  Result<std::string> encoded =
      json::MarshalChecked(SettingsMutation{.revision = revision, .profiles = profiles});
  if (!encoded.ok()) return Errorf("encoding model connection settings: %w", encoded.error());
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> current,
                         options_.app_settings->GetAppSetting(kSettingsKey));
  if (!Blank(current)) {
    Result<json::Value> parsed = json::Parse(*current);
    // A current document that cannot be parsed is not overwritten: the save fails and the text
    // stays for recovery.
    if (!parsed.ok() || !parsed->get().is_object()) {
      return Errorf("%w: saved model connections are unreadable", ErrInvalidSettings);
    }
    std::vector<std::string_view> backups;
    // The new document holds just the fields of SettingsMutation, so these members would vanish
    // with the write. The old text is copied first; a document with both gets both backups.
    if (parsed->get().contains("defaults")) backups.push_back(kBackupRemovingDefaults);
    // A text search, since this member may sit at any depth, unlike "defaults", which is looked
    // for at the top level.
    if (strings::Contains(*current, "\"auxiliaryTextModel\"")) backups.push_back(kBackupAgentOnly);
    for (std::string_view key : backups) {
      PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> existing,
                             options_.app_settings->GetAppSetting(key));
      if (!existing) PLUVO_TRY(options_.app_settings->SetAppSetting(key, *current));
    }
  }
  return options_.app_settings->SetAppSetting(kSettingsKey, *encoded);
}

// A key of whitespace alone counts as no key, and its source is then reported as "none" so that
// value and source agree. Without a credential store this fails, and so does Response as soon as
// there is one profile to describe.
Result<settings::StoredCredential> Connections::ProfileKey(std::string_view profile_id) {
  if (!options_.keys) return ErrNoCredentialStore;
  PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential stored,
                         options_.keys->Get(ProfileKeyName(profile_id)));
  stored.value = strings::TrimSpaceCopy(stored.value);
  if (stored.value.empty()) stored.source = "none";
  return stored;
}

// Lists the connections plug-ins declare first, then one for each available profile. It takes no
// lock and works on the profiles handed to it.
Result<SettingsResponse> Connections::Response(uint64_t revision,
                                               std::vector<ProfileMutation> profiles,
                                               const std::set<std::string>& cleared) {
  SettingsResponse out{.revision = revision};
  std::optional<AgentContribution> profiles_contribution;
  std::vector<std::string> profile_capabilities;
  if (options_.declarations) {
    for (const AgentDeclaration& d : options_.declarations->AgentDeclarations()) {
      const std::optional<AgentContribution>& agent = d.contributions.agent;
      if (!agent || agent->service.empty()) continue;
      // This declaration is no connection of its own; it supplies the id prefix and capabilities
      // for the profiles' connections below. If several plug-ins declare it, the last one is used.
      if (agent->service == kModelProfilesService) {
        profiles_contribution = agent;
        profile_capabilities = Capabilities(d.contributions);
        continue;
      }
      if (agent->service == "provider-settings@1") continue;
      // A declared connection that is unavailable is still listed, with enabled false. A profile's
      // connection, further down, is left out in that case.
      out.connections.push_back(
          Connection{.id = agent->connection_id,
                     .provider_id = agent->connection_id,
                     .label = LabelEn(agent->label),
                     .kind = agent->connection_kind,
                     .enabled = options_.declarations->ConnectionAvailable(agent->connection_id),
                     .capabilities = Capabilities(d.contributions)});
    }
  }
  for (ProfileMutation& p : profiles) {
    PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential key, ProfileKey(p.id));
    APIKeyState state{.configured = !key.value.empty(), .source = key.source};
    if (state.configured) state.masked = credentials::MaskAPIKey(key.value);
    if (cleared.contains(p.id)) {
      state.cleared = true;
      state.notice =
          "API 密钥已清除：连接地址换到了另一台主机，请重新填写 / The API key was cleared because "
          "the base URL now points to another host; set the key again";
    }
    if (profiles_contribution) {
      const std::string id = profiles_contribution->connection_prefix + p.id;
      // Availability is asked for the prefixed id: prefix "x:" and profile "work" ask about
      // "x:work". declarations is not null here, because profiles_contribution is set only after
      // that was checked.
      if (options_.declarations->ConnectionAvailable(id)) {
        out.connections.push_back(Connection{.id = id,
                                             .provider_id = "custom",
                                             .label = p.name,
                                             .kind = "custom",
                                             .credential_ref = ProfileKeyName(p.id),
                                             .configured = state.configured,
                                             .enabled = p.enabled,
                                             .capabilities = profile_capabilities,
                                             .models = p.models});
      }
    }
    // The move has to come last, as the id, name and models of p are read above.
    out.profiles.push_back(Profile{std::move(p), std::move(state)});
  }
  return out;
}

// The first call on a blank store migrates, so this read can write and can fail for reasons of
// writing.
Result<SettingsResponse> Connections::GetSettings(const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(Stored stored, Load());
  return Response(stored.revision, std::move(stored.profiles));
}

Result<SettingsResponse> Connections::SaveSettings(const Context& ctx,
                                                   const SettingsMutation& mutation) {
  PLUVO_TRY(ctx.Err());
  std::optional<AgentContribution> declaration = ProfileDeclaration();
  if (!declaration) return ErrPluginMissing;
  // Needs nothing from the store, so it runs before the lock and bad input is refused without
  // holding up other writers.
  PLUVO_ASSIGN_OR_RETURN(std::vector<ProfileMutation> profiles,
                         NormalizeSettings(declaration, mutation.profiles));
  uint64_t revision = 0;
  std::set<std::string> cleared;
  {
    std::lock_guard lock(settings_mu_);
    PLUVO_ASSIGN_OR_RETURN(Stored stored, LoadLocked());
    // A client must send the revision it loaded: if it loaded 7 and another save made it 8, it
    // gets the conflict; if 7 still stands, the document becomes 8. Refusing at the maximum keeps
    // the increment below within what Decode accepts.
    if (mutation.revision != stored.revision || stored.revision >= kMaxRevision) {
      return ErrRevisionConflict;
    }
    // A key belongs to the host it was saved for: a removed profile, or one whose base URL
    // moved to another host, loses it before the new document can send it anywhere else.
    std::map<std::string, std::string> next;
    for (const ProfileMutation& p : profiles) next[p.id] = p.base_url;
    for (const ProfileMutation& old : stored.profiles) {
      auto found = next.find(old.id);
      // The key survives a change of path, but not of scheme, host or port; going from http to
      // https clears it. A profile whose id changed is not found here and counts as removed.
      if (found != next.end() && SameKeyOrigin(old.base_url, found->second)) continue;
      if (!options_.keys) continue;
      PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential key, ProfileKey(old.id));
      if (key.value.empty()) continue;
      PLUVO_TRY(options_.keys->Clear(ProfileKeyName(old.id)));
      // Reported only for profiles that remain, because a removed one has no entry in the answer
      // to carry the notice.
      if (found != next.end()) cleared.insert(old.id);
    }
    revision = stored.revision + 1;
    PLUVO_TRY(Persist(revision, profiles));
  }
  std::function<void()> changed;
  {
    std::lock_guard lock(profiles_changed_mu_);
    // Copied under its own mutex and called with no lock held, so the callback may read the
    // settings or replace itself without a deadlock.
    changed = profiles_changed_;
  }
  if (changed) changed();
  return Response(revision, std::move(profiles), cleared);
}

// The key is not part of the document, so the revision stays the same and the profiles-changed
// callback does not run.
Result<SettingsResponse> Connections::SetProfileAPIKey(const Context& ctx,
                                                       std::string_view profile_id,
                                                       std::string_view api_key) {
  PLUVO_TRY(ctx.Err());
  if (!ProfileDeclaration()) return ErrPluginMissing;
  if (!options_.keys) return ErrNoCredentialStore;
  if (strings::TrimSpace(api_key).empty()) return ErrKeyRequired;
  {
    // Held across both the lookup and the write, so a save cannot remove the profile or move it to
    // another host in between and leave this key behind.
    std::lock_guard lock(settings_mu_);
    PLUVO_ASSIGN_OR_RETURN(Stored stored, LoadLocked());
    // Trimmed but not slugged: the caller must give the stored id, so "My API" does not find
    // "my-api".
    std::string_view id = strings::TrimSpace(profile_id);
    auto found = std::find_if(stored.profiles.begin(), stored.profiles.end(),
                              [&](const ProfileMutation& p) { return p.id == id; });
    if (found == stored.profiles.end()) return ErrProfileNotFound;
    // Passed on as given; ProfileKey trims surrounding whitespace when the key is read.
    PLUVO_TRY(options_.keys->Set(ProfileKeyName(found->id), api_key));
  }
  // Outside the block above because Load may take settings_mu_ itself.
  return GetSettings(ctx);
}

Result<SettingsResponse> Connections::ClearProfileAPIKey(const Context& ctx,
                                                         std::string_view profile_id) {
  PLUVO_TRY(ctx.Err());
  if (!ProfileDeclaration()) return ErrPluginMissing;
  if (!options_.keys) return ErrNoCredentialStore;
  {
    // Lookup and clearing form one step against saves and key writes, which take the same lock. An
    // unknown id is an error, not a silent success.
    std::lock_guard lock(settings_mu_);
    PLUVO_ASSIGN_OR_RETURN(Stored stored, LoadLocked());
    std::string_view id = strings::TrimSpace(profile_id);
    auto found = std::find_if(stored.profiles.begin(), stored.profiles.end(),
                              [&](const ProfileMutation& p) { return p.id == id; });
    if (found == stored.profiles.end()) return ErrProfileNotFound;
    PLUVO_TRY(options_.keys->Clear(ProfileKeyName(found->id)));
  }
  return GetSettings(ctx);
}

}  // namespace pluvo::service::providerconnection::models
