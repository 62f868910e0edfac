// Service: the inventory of the skills the coding agent "pi" can load from the local disk.
// Every call rescans a fixed list of skill roots (nothing is cached), parses each skill
// directory, merges the copies of one skill reached through several roots or links, and
// decides two availabilities per skill: whether the user's own pi command line would load
// it (appCli) and whether the studio's agent runtime will (quorvel). It only reads; bad
// skill files never fail a listing but become issues with a code and a Chinese message.
//
//   Service skills = NewService(workspace_dir, pi_home, runtime_home);
//   skills.SetMigrationError(MigrateLegacySkills(ctx, legacy_home, pi_home));
//   PLUVO_ASSIGN_OR_RETURN(ListResponse list, skills.List(ctx));
//   Result<Detail> one = skills.Get(ctx, id);   // ErrPiSkillNotFound for unknown ids
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/env.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::service::agentskill {

const Error& ErrPiSkillNotFound();  // "pi skill not found"

using Source = std::string;
inline constexpr std::string_view kSourceUserShared = "user_shared";
inline constexpr std::string_view kSourcePiHome = "pi_home";
inline constexpr std::string_view kSourceSystem = "system";
inline constexpr std::string_view kSourceAdmin = "admin";

struct Issue {
  std::string code;
  std::string message;
  std::string source;
  std::string display_path;
  bool operator==(const Issue&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("code", &Issue::code), json::Field("message", &Issue::message),
                      json::Field("source", &Issue::source, json::kOmitEmpty),
                      json::Field("displayPath", &Issue::display_path, json::kOmitEmpty));
};

struct Root {
  std::string source;
  std::string display_path;
  bool exists = false;
  bool readable = false;
  bool quorvel_visible = false;
  bool deprecated = false;
  std::string error;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("source", &Root::source), json::Field("displayPath", &Root::display_path),
      json::Field("exists", &Root::exists), json::Field("readable", &Root::readable),
      json::Field("quorvelVisible", &Root::quorvel_visible),
      json::Field("deprecated", &Root::deprecated),
      json::Field("error", &Root::error, json::kOmitEmpty));
};

struct SkillOrigin {
  std::string source;
  std::string display_path;
  bool linked = false;
  bool deprecated = false;
  std::string absolute_path;  // not written: the SKILL.md path as reached
  std::string resolved_path;  // not written: the same with every link resolved
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("source", &SkillOrigin::source),
                      json::Field("displayPath", &SkillOrigin::display_path),
                      json::Field("linked", &SkillOrigin::linked),
                      json::Field("deprecated", &SkillOrigin::deprecated));
};

struct SurfaceDiagnostic {
  std::string state;  // available, unknown, disabled, invalid, not_shared
  std::string reason_code;
  std::string message;
  bool operator==(const SurfaceDiagnostic&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("state", &SurfaceDiagnostic::state),
                      json::Field("reasonCode", &SurfaceDiagnostic::reason_code),
                      json::Field("message", &SurfaceDiagnostic::message));
};

struct ToolDependency {
  std::string type;
  std::string value;
  std::string description;
  std::string transport;
  std::string url;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ToolDependency::type), json::Field("value", &ToolDependency::value),
      json::Field("description", &ToolDependency::description, json::kOmitEmpty),
      json::Field("transport", &ToolDependency::transport, json::kOmitEmpty),
      json::Field("url", &ToolDependency::url, json::kOmitEmpty));
};

struct SkillSummary {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string short_description;
  std::string source;
  std::string display_path;
  bool linked = false;
  bool deprecated = false;
  std::vector<SkillOrigin> origins;
  int alias_count = 0;
  bool valid = false;
  std::string syntax_validity = "invalid";
  int same_name_count = 1;
  int same_physical_count = 1;
  SurfaceDiagnostic app_cli;
  SurfaceDiagnostic quorvel;
  std::optional<bool> allow_implicit_invocation;
  std::string default_prompt;
  std::vector<std::string> products;
  bool has_scripts = false;
  bool has_references = false;
  bool has_assets = false;
  int dependency_count = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &SkillSummary::id), json::Field("name", &SkillSummary::name),
      json::Field("displayName", &SkillSummary::display_name, json::kOmitEmpty),
      json::Field("description", &SkillSummary::description),
      json::Field("shortDescription", &SkillSummary::short_description, json::kOmitEmpty),
      json::Field("source", &SkillSummary::source),
      json::Field("displayPath", &SkillSummary::display_path),
      json::Field("linked", &SkillSummary::linked),
      json::Field("deprecated", &SkillSummary::deprecated),
      json::Field("origins", &SkillSummary::origins),
      json::Field("aliasCount", &SkillSummary::alias_count),
      json::Field("valid", &SkillSummary::valid),
      json::Field("syntaxValidity", &SkillSummary::syntax_validity),
      json::Field("sameNameCount", &SkillSummary::same_name_count),
      json::Field("samePhysicalCount", &SkillSummary::same_physical_count),
      json::Field("appCli", &SkillSummary::app_cli), json::Field("quorvel", &SkillSummary::quorvel),
      json::Field("allowImplicitInvocation", &SkillSummary::allow_implicit_invocation,
                  json::kOmitEmpty),
      json::Field("defaultPrompt", &SkillSummary::default_prompt, json::kOmitEmpty),
      json::Field("products", &SkillSummary::products, json::kOmitEmpty),
      json::Field("hasScripts", &SkillSummary::has_scripts),
      json::Field("hasReferences", &SkillSummary::has_references),
      json::Field("hasAssets", &SkillSummary::has_assets),
      json::Field("dependencyCount", &SkillSummary::dependency_count));
};

struct Summary {
  int total = 0;
  int quorvel_available = 0;
  int needs_attention = 0;
  int unknown = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("total", &Summary::total),
                      json::Field("quorvelAvailable", &Summary::quorvel_available),
                      json::Field("needsAttention", &Summary::needs_attention),
                      json::Field("unknown", &Summary::unknown));
};

struct ListResponse {
  std::string generated_at;
  Summary summary;
  std::vector<Root> roots;
  std::optional<std::vector<Issue>> issues;  // null when there are none
  std::vector<SkillSummary> skills;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("generatedAt", &ListResponse::generated_at),
      json::Field("summary", &ListResponse::summary), json::Field("roots", &ListResponse::roots),
      json::Field("issues", &ListResponse::issues), json::Field("skills", &ListResponse::skills));
};

struct Detail : SkillSummary {
  std::string absolute_path;
  std::string resolved_path;
  std::string raw_content;
  bool preview_available = false;
  std::vector<ToolDependency> dependencies;
  std::vector<Issue> issues;
  static constexpr auto kJsonFields = std::tuple_cat(
      SkillSummary::kJsonFields,
      std::make_tuple(json::Field("absolutePath", &Detail::absolute_path),
                      json::Field("resolvedPath", &Detail::resolved_path, json::kOmitEmpty),
                      json::Field("rawContent", &Detail::raw_content),
                      json::Field("previewAvailable", &Detail::preview_available),
                      json::Field("dependencies", &Detail::dependencies),
                      json::Field("issues", &Detail::issues)));
};

struct RuntimeHomeDescriptor {
  std::string pi_home;
  bool isolated = false;
  bool shared_skills = false;
};
// Describes the home directory the studio's own agent runtime gives pi.
using RuntimeHomeProvider = std::function<Result<RuntimeHomeDescriptor>(const Context&)>;

struct ServiceOptions {
  std::function<Result<std::string>()> home_dir;  // default: the operating system's
  EnvLookup lookup_env;                           // default: the process environment
  RuntimeHomeProvider runtime_home;               // may be absent
  std::vector<std::string> admin_roots;
  std::function<Time()> now;  // default: the system clock
  int max_discovery_depth = 6;
  int max_discovery_dirs = 2000;
  int max_discovery_entries = 20000;
};

class Service {
 public:
  Service(std::string_view workspace_dir, ServiceOptions options);

  Result<ListResponse> List(const Context& ctx) const;
  Result<Detail> Get(const Context& ctx, std::string_view id) const;
  // The directories of the valid skills the studio's runtime loads, sorted.
  Result<std::vector<std::string>> RuntimeSkillPaths(const Context& ctx) const;
  // Records the outcome of the legacy migration; called once, right after construction.
  void SetMigrationError(const Error& err);

  bool MigrationFailed() const { return migration_failed_; }
  const std::string& MigrationMessage() const { return migration_message_; }

  struct Scan;  // one scan's results (service.cc)

 private:
  Result<Scan> RunScan(const Context& ctx) const;

  std::string workspace_dir_;
  ServiceOptions options_;
  bool migration_failed_ = false;
  std::string migration_message_;
};

// Options with the defaults, no administrator roots, and PI_CODING_AGENT_DIR answered with
// pi_home (found, even when empty).
Service NewService(std::string_view workspace_dir, std::string pi_home,
                   RuntimeHomeProvider runtime_home);
Service NewServiceWithOptions(std::string_view workspace_dir, ServiceOptions options);

// Copies the legacy skill tree <legacy_home>/skills once into <pi_home>/skills/imported-legacy
// with its availability rules and copy warnings; all or nothing.
Error MigrateLegacySkills(const Context& ctx, std::string_view legacy_home,
                          std::string_view pi_home);

bool ValidSkillID(std::string_view id);
std::string StableSkillID(std::string_view physical_key);

}  // namespace pluvo::service::agentskill
