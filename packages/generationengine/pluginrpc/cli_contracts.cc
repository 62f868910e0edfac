/*
 * Checks what a plug-in manifest declares for command-line logins and for saved connections, and
 * applies the declared binding rules to real projects and sessions. The two contract functions in
 * internal return the first failure, so later steps can rely on the optionals that earlier ones
 * found present. CLIBinding::Validate bounds the rules that ValidProject, SessionName and
 * NormalizeSessionID read, and shares its length test with SessionName through SessionNameFits.
 * CompatibleCLIStorage compares two declarations instead of judging one.
 */
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "packages/generationengine/pluginrpc/connection_contracts.h"
#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

constexpr size_t kMaxPatternBytes = 512;
constexpr int64_t kMaxProjectBytes = 512;
constexpr int64_t kMaxNameRunes = 1024;
// A SHA-256 digest has 32 bytes, so a name cannot use more of it.
constexpr int64_t kMaxHashBytes = 32;
constexpr size_t kMaxSessionIDBytes = 512;

bool CliHasAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// The explicit length is needed because the literal starts with a NUL; a view built from the
// pointer alone would be empty.
constexpr std::string_view kNULAndLineBreaks("\0\r\n", 3);

bool PatternForm(const std::string& pattern) {
  // The size limit comes before compilation, so an oversized pattern does not reach RE2. A lone
  // "^" fails because its last character is not "$".
  if (pattern.empty() || pattern.size() > kMaxPatternBytes || pattern.front() != '^' ||
      pattern.back() != '$') {
    return false;
  }
  RE2 compiled(pattern, RE2::Quiet);
  return compiled.ok();
}

// Runs of white space become one space; both ends trimmed.
std::string Collapse(std::string_view text) {
  return strings::JoinStrings(strings::Fields(text), " ");
}

// Tells whether prefix, separator and hash leave room for at least one character of title. Each
// hash byte takes two hex digits: a prefix of 7, a separator of 2 and 4 bytes need 17, so a limit
// of 18 fits and 17 does not.
bool SessionNameFits(const CLIBindingRules& rules) {
  if (rules.name_hash_bytes < 1 || rules.name_hash_bytes > kMaxHashBytes) return false;
  int64_t fixed = static_cast<int64_t>(utf8::CountRunes(rules.name_prefix + rules.name_separator)) +
                  2 * rules.name_hash_bytes;
  return fixed < rules.name_max_runes;
}

std::string UpperID(std::string_view id) { return strings::ToUpperASCII(id); }

bool CliListContains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const SetupField* CliFindField(const std::vector<SetupField>& fields, std::string_view name) {
  for (const SetupField& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// Ties login, credential and profile to the descriptor's id. For "acme-cli" the identity key must
// start with "generation.acme-cli.", where the closing dot keeps out a longer id that begins the
// same way.
Error CheckLoginAndProfile(const CLIHostServices& cli, const Descriptor& d) {
  const CLILoginService& login = cli.login;
  bool valid = strings::HasPrefix(login.identity_key, "generation." + d.id + ".") &&
               (login.service == "device-login@1" || login.service == "interactive-login@1") &&
               d.authentication == cli.Authentication() && login.credential_id == d.id &&
               d.credentials.size() == 1 && d.credentials[0].id == login.credential_id &&
               d.credentials[0].local_cli && d.credentials[0].credential_kind == "oauth" &&
               cli.profile.service == "user-cli-profile@1";
  if (!valid) return Error("invalid CLI login or profile binding");
  std::set<std::string_view> seen;
  for (const std::string& name : cli.profile.environment) {
    // Upper-casing leaves a hyphen alone, so "acme-cli" gives ACME-CLI_CONFIG_DIR and
    // ACME-CLI_TOKEN. A repeated name fails on the insert.
    if ((name != UpperID(d.id) + "_CONFIG_DIR" && name != UpperID(d.id) + "_TOKEN") ||
        !seen.insert(name).second) {
      return Error("invalid CLI profile environment");
    }
  }
  return Error();
}

Error CheckCLISetup(const CLIHostServices& cli, const Descriptor& d) {
  std::set<std::string_view> names;
  for (const SetupField& field : d.fields) {
    // The insert both records the name and detects a repeat. A field bound to a credential is
    // refused here.
    if (field.name.empty() || !names.insert(field.name).second ||
        (field.kind != "path" && field.kind != "text") || !field.credential_id.empty()) {
      return Error("invalid CLI setup field");
    }
  }
  for (const std::string& name : cli.read_only_fields) {
    if (CliFindField(d.fields, name) == nullptr) return Error("invalid read-only CLI setup field");
  }
  const std::string environment_prefix = "QUORVEL_" + UpperID(d.id) + "_";
  for (const auto& [name, source] : cli.defaults) {
    // A key must be one plain name without dots, colons, slashes, NUL or line breaks; the length 7
    // is given because the set contains a NUL. The environment variable is optional, but if
    // present it must carry the plug-in's own prefix.
    if (CliFindField(d.fields, name) == nullptr || source.key.empty() ||
        CliHasAny(source.key, std::string_view(".:/\\\0\r\n", 7)) ||
        (!source.environment.empty() &&
         !strings::HasPrefix(source.environment, environment_prefix))) {
      return Error("invalid CLI configuration default");
    }
  }
  return Error();
}

}  // namespace

// Compiles both patterns on each call, and one that does not compile makes the project invalid.
// The size limit counts bytes, not characters.
bool CLIBindingRules::ValidProject(const ProjectBinding& binding) const {
  RE2 account(account_pattern, RE2::Quiet);
  RE2 canvas(canvas_pattern, RE2::Quiet);
  return account.ok() && canvas.ok() && RE2::FullMatch(binding.account_key, account) &&
         RE2::FullMatch(binding.canvas_id, canvas) && !binding.project_key.empty() &&
         static_cast<int64_t>(binding.project_key.size()) <= project_max_bytes &&
         !CliHasAny(binding.project_key, kNULAndLineBreaks) && binding.team_id >= 0;
}

// Joins prefix, title, separator and hash within name_max_runes, or returns an empty string when
// the rules leave no room for a title. The hash comes from the project id alone, so two projects
// with one name stay apart and a renamed project keeps its suffix.
std::string CLIBindingRules::SessionName(std::string_view project_id,
                                         std::string_view project_name) const {
  std::string id = Collapse(project_id);
  std::string name = Collapse(project_name);
  if (!SessionNameFits(*this)) return "";
  std::string title = name.empty() ? id : name;
  std::string suffix = name_separator + crypto::HexEncode(crypto::Sha256(id).substr(
                                            0, static_cast<size_t>(name_hash_bytes)));
  // With a limit of 40, a prefix of 7, a separator of 2 and 4 hash bytes, room is 40 - 17 = 23.
  int64_t room = name_max_runes - static_cast<int64_t>(utf8::CountRunes(name_prefix + suffix));
  std::string cut(utf8::TruncateRunes(title, static_cast<size_t>(std::max<int64_t>(room, 0))));
  // The cut can fall just after a space, so the title is trimmed again and the name may end up
  // shorter than the limit.
  return name_prefix + std::string(strings::TrimSpace(cut)) + suffix;
}

Result<std::string> CLIBindingRules::NormalizeSessionID(std::string_view raw) const {
  const Error refused("invalid remote session identity");
  std::string_view id = strings::TrimSpace(raw);
  if (session_id == "positive-integer") {
    // Nineteen digits reach at most 9999999999999999999, which fits uint64_t, so stoull below
    // cannot go out of range. Leading zeros count toward the 19.
    if (id.empty() || id.size() > 19 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refused;
    }
    uint64_t value = std::stoull(std::string(id));
    if (value == 0 || value > static_cast<uint64_t>(INT64_MAX)) return refused;
    return std::to_string(value);
  }
  // Any session_id other than "positive-integer" is handled here. White space inside the identity
  // is kept; only the ends were trimmed.
  if (id.empty() || id.size() > kMaxSessionIDBytes || CliHasAny(id, kNULAndLineBreaks)) {
    return refused;
  }
  return std::string(id);
}

// Applies the project rules to account-projects@1 and the session rules to every other service
// name; ValidateCLIContract compares the service itself before it calls this.
Error CLIBinding::Validate(std::string_view descriptor_id) const {
  const Error invalid("invalid CLI binding rules");
  if (!rules) return invalid;
  if (service == "account-projects@1") {
    const std::string prefix = "generation." + std::string(descriptor_id) + ".";
    if (!strings::HasPrefix(key, prefix) ||
        (!legacy_key.empty() && !strings::HasPrefix(legacy_key, prefix)) ||
        !PatternForm(rules->account_pattern) || !PatternForm(rules->canvas_pattern) ||
        rules->project_max_bytes < 1 || rules->project_max_bytes > kMaxProjectBytes) {
      return invalid;
    }
    return Error();
  }
  // SessionNameFits also sets the lower bound: one hash byte takes two digits, so name_max_runes
  // must be at least 3.
  if ((rules->session_id != "positive-integer" && rules->session_id != "opaque") ||
      rules->name_max_runes > kMaxNameRunes || !SessionNameFits(*rules) ||
      CliHasAny(rules->name_prefix + rules->name_separator, kNULAndLineBreaks)) {
    return invalid;
  }
  return Error();
}

// Decides whether candidate can keep using the storage that installed declares. It works on
// copies, blanks the parts that may change, and compares what is left. Two absent declarations are
// compatible; one absent is not.
bool CompatibleCLIStorage(const std::optional<CLIHostServices>& installed,
                          const std::optional<CLIHostServices>& candidate) {
  if (!installed || !candidate) return !installed && !candidate;
  CLIHostServices first = *installed;
  CLIHostServices second = *candidate;
  for (CLIHostServices* side : {&first, &second}) {
    side->defaults.clear();
    side->profile.environment.clear();
  }
  // Filled in one direction only: an installed declaration without a key accepts the candidate's,
  // but a key that is already installed cannot be dropped or changed. The binding keys below
  // follow the same rule.
  if (first.login.identity_key.empty()) first.login.identity_key = second.login.identity_key;
  for (auto member : {&CLIHostServices::projects, &CLIHostServices::sessions}) {
    std::optional<CLIBinding>& a = first.*member;
    std::optional<CLIBinding>& b = second.*member;
    if (a.has_value() != b.has_value()) return false;
    if (!a) continue;
    if (a->key.empty()) a->key = b->key;
    if (a->legacy_key.empty()) a->legacy_key = b->legacy_key;
    a->rules.reset();
    b->rules.reset();
  }
  return first == second;
}

namespace internal {

Error ValidateCLIContract(const Manifest& m) {
  std::optional<CLIHostServices> view = m.CLIView();
  const Descriptor& d = *m.generation;
  if (m.schema_version != kManifestSchemaVersion || m.host_integration.empty() ||
      m.host_integration != m.OfficialOwner() || !view || d.request_validation != "rpc" ||
      !d.remote_setup || d.dynamic || !d.setup_rules.empty() || !d.setup_inspection.empty() ||
      d.host_services->app_metadata) {
    return Error("unsupported CLI host service contract");
  }
  const CLIHostServices& cli = *view;
  PLUVO_TRY(CheckLoginAndProfile(cli, d));
  for (const auto& [binding, expected] : {std::pair{&cli.projects, "account-projects@1"},
                                          std::pair{&cli.sessions, "account-project-sessions@1"}}) {
    if (!binding->has_value()) continue;
    const CLIBinding& b = **binding;
    // An Error is true when it holds a failure, so a failed Validate refuses the binding.
    if (b.service != expected || b.store_id != d.id || b.Validate(d.id)) {
      return Error("invalid CLI storage binding");
    }
  }
  // The flag and the declaration must agree both ways; either one without the other is refused.
  if (cli.artifacts.has_value() != d.host_services->artifacts) {
    return Error("CLI artifacts require a scoped storage declaration");
  }
  if (cli.artifacts) PLUVO_TRY(cli.artifacts->Validate(d.id, m.capabilities));
  return CheckCLISetup(cli, d);
}

Error ValidateConnectionContract(const Manifest& m) {
  std::optional<ConnectionBinding> binding = m.ConnectionView();
  const Descriptor& d = *m.generation;
  // Both optionals are tested first because the rest of the chain reads them. The store id must be
  // the same in the connection management, the binding and the descriptor.
  bool valid = binding && m.connections && m.connections->store_id == binding->store_id &&
               binding->service == "connection-snapshots@1" && binding->store_id == d.id &&
               d.request_validation == "rpc" && d.dynamic && d.connection_catalog &&
               !d.remote_setup && d.setup_inspection.empty() && d.authentication.empty() &&
               !d.host_services->cli && !d.host_services->app_metadata &&
               !d.host_services->artifacts && d.credentials.empty() && d.setup_rules.empty() &&
               d.fields.empty() && d.async_state_version == 1 && !d.synchronous && !d.streaming &&
               !d.cancellation && !d.observation && !d.early_receipt;
  if (!valid) return Error("unsupported connection execution contract");
  const ConnectionCatalogDeclaration& catalog = *d.connection_catalog;
  if (catalog.kinds.empty() || catalog.kinds.size() > 4 || catalog.refresh_interval_seconds < 1 ||
      catalog.refresh_interval_seconds > 3600 || catalog.refresh_timeout_seconds < 1 ||
      catalog.refresh_timeout_seconds > 120 || !d.catalog.versions.empty() ||
      !d.catalog.routes.empty() || !d.catalog.text_stream_routes.empty() ||
      !d.catalog.sources.empty()) {
    return Error("invalid connection catalog declaration");
  }
  if (d.catalog.providers.size() != 1 || d.catalog.providers[0].id != d.id ||
      d.catalog.families.size() != catalog.kinds.size()) {
    return Error("invalid connection catalog ownership");
  }
  // Families and kinds must match one to one. The counts are already equal, each family's kind
  // must be listed, and a repeat fails on the insert, so a kinds list of "image" twice cannot be
  // met by any two families.
  std::set<std::string_view> kinds;
  for (const ModelFamily& family : d.catalog.families) {
    if ((family.kind != "image" && family.kind != "video" && family.kind != "text" &&
         family.kind != "audio") ||
        !CliListContains(catalog.kinds, family.kind) || !kinds.insert(family.kind).second ||
        family.id != d.id + "." + family.kind) {
      return Error("invalid connection family declaration");
    }
  }
  // The concurrency range is 0 to 128, both ends included.
  if (!d.queue_policy || d.queue_policy->scope != "connection" ||
      d.queue_policy->target_limits != "connection-snapshots@1" ||
      d.queue_policy->max_concurrent < 0 || d.queue_policy->max_concurrent > 128 ||
      !d.route_queue_policies.empty()) {
    return Error("connection queues must preserve instance scope and saved limits");
  }
  return Error();
}

}  // namespace internal
}  // namespace pluvo::generationengine::pluginrpc
