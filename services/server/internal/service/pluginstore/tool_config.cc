/*
 * Reads and saves the configuration of agent tool plug-ins, splitting the fields of a declared
 * form between two stores. Plain values live together in one JSON object per plug-in in the
 * settings, and secrets have one entry per field in the secret store. The public operations on a
 * plug-in take its lock first and hold it to the end, while mu_ is held just long enough to copy
 * or replace what is bound. Configurations returned to callers tell whether a secret is set but
 * not its value; ToolValues alone asks Read for the values themselves.
 */
#include "services/server/internal/service/pluginstore/tool_config.h"

#include <optional>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/url.h"
#include "packages/generationengine/pluginrpc/ui.h"
#include "services/server/internal/service/pluginstore/errors.h"

namespace pluvo::service::pluginstore {
namespace {

namespace rpc = generationengine::pluginrpc;

// A form counts as tool configuration only when its connection has this value.
constexpr std::string_view kToolFormConnection = "agent-tools";
constexpr std::string_view kSecretKind = "secret";

// Returned before anything is written, so stored text that cannot be read is never overwritten by
// a save.
const Error& ErrToolConfigurationInvalid() {
  static const Error err = Sentinel("invalid tool configuration; original retained");
  return err;
}

// Holds a plug-in's mutation lock until the scope ends.
class ToolConfigLock {
 public:
  ToolConfigLock(ToolPlugins& plugins, const std::string& id) : release_(plugins.LockPlugin(id)) {}
  ~ToolConfigLock() { release_(); }
  // A copy would call the release a second time when it is destroyed.
  ToolConfigLock(const ToolConfigLock&) = delete;
  ToolConfigLock& operator=(const ToolConfigLock&) = delete;

 private:
  Release release_;
};

std::string ToolConfigKey(const std::string& id) { return std::string(kToolConfigPrefix) + id; }
// The field "token" of local.echo is kept under "local.echo.token".
std::string ToolSecretKey(const std::string& id, const std::string& field) {
  return id + "." + field;
}

// The declared form, or nothing when the plug-in declares none.
const std::vector<rpc::UIField>* ToolForm(const Installation& record) {
  // The result points into the given record, so the record has to outlive it.
  const std::optional<rpc::UI>& ui = record.manifest.ui;
  if (!ui || ui->connection != kToolFormConnection || !ui->fields || ui->fields->empty()) {
    return nullptr;
  }
  return &*ui->fields;
}

// The stored object of plain values; absent when nothing is stored.
struct StoredToolValues {
  // Kept exactly as read, so that a save can back up the old text unchanged.
  std::optional<std::string> text;
  ToolValueMap values;
};

// Nothing stored gives an empty map and no error. Stored text that is blank, or holds an array or
// null, is an error.
Result<StoredToolValues> ReadStoredToolValues(ToolSettings& settings, const std::string& id) {
  StoredToolValues stored;
  PLUVO_ASSIGN_OR_RETURN(stored.text, settings.GetAppSetting(ToolConfigKey(id)));
  if (!stored.text) return stored;
  // A map also decodes from null, which is no stored object.
  const size_t first = stored.text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*stored.text)[first] != '{' ||
      json::UnmarshalComplete(*stored.text, &stored.values)) {
    return ErrToolConfigurationInvalid();
  }
  return stored;
}

// Accepts http and https with a host name. A host such as ":8080" is a port without a name and is
// refused, as is a URL with user information, which keeps credentials out of the plain values.
bool ValidToolURL(const std::string& text) {
  Result<URL> url = ParseURL(text);
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || url->user) return false;
  return !url->host.empty() && url->host.front() != ':';
}

// An empty value passes for boolean and url fields, but for select only if an option has the empty
// value.
Error CheckToolField(const rpc::UIField& field, const std::string& value) {
  // The limit counts bytes, not characters. With max_length 10, three characters of three UTF-8
  // bytes each make 9 and pass, four make 12 and fail. A max_length of zero or less selects the
  // default.
  const size_t limit =
      field.max_length > 0 ? static_cast<size_t>(field.max_length) : kDefaultToolFieldBytes;
  if (value.size() > limit || value.find('\0') != std::string::npos) {
    return Error("invalid tool field");
  }
  if (field.kind == "boolean" && value != "true" && value != "false" && !value.empty()) {
    return Error("invalid tool boolean");
  }
  if (field.kind == "select") {
    bool listed = false;
    for (const rpc::UIOption& option : field.options) listed = listed || option.value == value;
    if (!listed) return Error("invalid tool option");
  }
  if (field.kind == "url" && !value.empty() && !ValidToolURL(value)) {
    return Error("invalid tool URL");
  }
  return Error();
}

bool ToolFormDeclares(const std::vector<rpc::UIField>& form, const std::string& name) {
  for (const rpc::UIField& field : form) {
    if (field.name == name) return true;
  }
  return false;
}

}  // namespace

ToolConfigurations::ToolConfigurations(std::shared_ptr<ToolPlugins> plugins)
    : plugins_(std::move(plugins)) {}

// Replaces both stores under one lock, so that Bound cannot return a new settings store paired
// with an old secret store.
void ToolConfigurations::BindToolStorage(std::shared_ptr<ToolSettings> settings,
                                         std::shared_ptr<ToolSecrets> secrets) {
  std::lock_guard lock(mu_);
  stores_ = {std::move(settings), std::move(secrets)};
}

void ToolConfigurations::BindToolProviderValues(ToolProviderValues values) {
  std::lock_guard lock(mu_);
  provider_values_ = std::move(values);
}

// The copied shared pointers keep the stores alive for the running operation even if others are
// bound meanwhile.
ToolConfigurations::Stores ToolConfigurations::Bound() const {
  std::lock_guard lock(mu_);
  return stores_;
}

Result<ToolConfiguration> ToolConfigurations::ToolConfiguration(const std::string& id) {
  ToolConfigLock lock(*plugins_, id);
  return Read(id, false);
}

// Takes no plug-in lock itself; the caller must hold it. That lets SaveToolConfiguration read back
// its result under the lock it already has.
Result<ToolConfiguration> ToolConfigurations::Read(const std::string& id, bool with_secrets) {
  std::optional<Installation> record = plugins_->Lookup(id);
  // Plug-ins being removed or updated can still be read here, although saving refuses them.
  if (!record || record->mode == kModeUninstalled || !record->manifest.AgentTools()) {
    return Error("Agent tool plugin not found");
  }
  pluginstore::ToolConfiguration answer;
  const std::vector<rpc::UIField>* form = ToolForm(*record);
  // Answered before the stores are looked at, so a plug-in without a form works with no stores
  // bound.
  if (form == nullptr) return answer;
  Stores stores = Bound();
  if (!stores.settings || !stores.secrets) return Error("tool configuration store unavailable");
  PLUVO_ASSIGN_OR_RETURN(StoredToolValues stored, ReadStoredToolValues(*stores.settings, id));
  // The form decides what is returned: stored values of undeclared fields are left out, and a
  // declared plain field without a stored value reads as empty.
  for (const rpc::UIField& field : *form) {
    if (field.kind != kSecretKind) {
      auto it = stored.values.find(field.name);
      answer.values[field.name] = it == stored.values.end() ? "" : it->second;
      continue;
    }
    Result<ToolSecret> secret = stores.secrets->Get(ToolSecretKey(id, field.name));
    if (!secret.ok()) return Error("tool credential unavailable");
    // Has to come before the move below, which takes the value away.
    answer.configured_secrets[field.name] = !secret->value.empty();
    if (with_secrets) answer.values[field.name] = std::move(secret->value);
  }
  return answer;
}

// Checks everything before the first write, then writes the secrets, the backup and the plain
// values in that order. Fields missing from the given values keep what is stored.
Result<ToolConfiguration> ToolConfigurations::SaveToolConfiguration(const std::string& id,
                                                                    const ToolValueMap& values) {
  ToolConfigLock lock(*plugins_, id);
  std::optional<Installation> record = plugins_->Lookup(id);
  if (!record || !record->manifest.AgentTools() || !record->manifest.ui ||
      record->manifest.ui->connection != kToolFormConnection || record->mode == kModeUninstalled ||
      record->mode == kModeRemoving || record->mode == kModeUpdating ||
      record->state == kStateUnsupported) {
    return ErrLifecycleChanged();
  }
  Stores stores = Bound();
  if (!stores.settings || !stores.secrets) return Error("tool configuration store unavailable");
  static const std::vector<rpc::UIField> kNoFields;
  const std::vector<rpc::UIField>& form =
      record->manifest.ui->fields ? *record->manifest.ui->fields : kNoFields;
  for (const rpc::UIField& field : form) {
    auto given = values.find(field.name);
    if (given != values.end()) PLUVO_TRY(CheckToolField(field, given->second));
  }
  for (const auto& [name, value] : values) {
    if (!ToolFormDeclares(form, name)) return Error("unknown tool field");
  }
  // Read before any secret is written, so an unreadable settings object ends the save with both
  // stores unchanged.
  PLUVO_ASSIGN_OR_RETURN(StoredToolValues stored, ReadStoredToolValues(*stores.settings, id));
  for (const rpc::UIField& field : form) {
    auto given = values.find(field.name);
    if (given == values.end()) continue;
    // An empty secret leaves the stored one in place, because callers are never shown its value
    // and would send the field back blank.
    if (field.kind != kSecretKind) {
      stored.values[field.name] = given->second;
    } else if (!given->second.empty() &&
               stores.secrets->Set(ToolSecretKey(id, field.name), given->second)) {
      return Error("tool credential could not be saved");
    }
  }
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(stored.values));
  // The backup is written first, so if that fails the current setting is still intact. A first
  // save has nothing to back up.
  if (stored.text) {
    PLUVO_TRY(stores.settings->SetAppSetting(
        ToolConfigKey(id) + std::string(kToolConfigBackupSuffix), *stored.text));
  }
  PLUVO_TRY(stores.settings->SetAppSetting(ToolConfigKey(id), text));
  return Read(id, false);
}

// Plug-ins with a generation descriptor take their values from the bound provider function; the
// others read their own form, secrets included.
Result<ToolValueMap> ToolConfigurations::ToolValues(const Context& ctx, const std::string& id) {
  ToolConfigLock lock(*plugins_, id);
  std::optional<Installation> record = plugins_->Lookup(id);
  if (record && record->manifest.generation) {
    const rpc::Descriptor& descriptor = *record->manifest.generation;
    if (descriptor.fields.empty()) return ToolValueMap{};
    ToolProviderValues provider_values;
    {
      // The function is copied under mu_ and called after its release, so a slow provider does not
      // block the binding of stores. The plug-in lock stays held during the call.
      std::lock_guard guard(mu_);
      provider_values = provider_values_;
    }
    if (!provider_values) return Error("tool provider configuration unavailable");
    return provider_values(ctx, descriptor.id);
  }
  PLUVO_ASSIGN_OR_RETURN(pluginstore::ToolConfiguration configuration, Read(id, true));
  return std::move(configuration.values);
}

}  // namespace pluvo::service::pluginstore
