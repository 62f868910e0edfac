// Availability: whether the user's own pi command line would load a skill (appCli) and
// whether the studio's agent runtime will (quorvel), from the skill's origins, its product
// policy, the migrated policy rules, the pi home's settings.json and the runtime home.
#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/agentskill/internal.h"

namespace pluvo::service::agentskill {
namespace {

SurfaceDiagnostic Diag(std::string state, std::string reason, std::string message) {
  return SurfaceDiagnostic{std::move(state), std::move(reason), std::move(message)};
}

// The source picks only the reason and wording, since the state is "available" in each case. A
// source that matches none of the three constants is reported as a built-in system skill.
SurfaceDiagnostic AppAvailable(std::string_view source) {
  if (source == kSourceAdmin) return Diag("available", "admin", "本机 Pi 可发现管理员 Skill。");
  if (source == kSourcePiHome) {
    return Diag("available", "pi_home", "本机 Pi 可发现兼容目录 Skill。");
  }
  if (source == kSourceUserShared) {
    return Diag("available", "user_shared", "本机 Pi 可发现共享用户 Skill。");
  }
  return Diag("available", "system", "本机 Pi 可发现当前安装的内置 Skill。");
}

// An empty list places no restriction. A non-empty list excludes Pi unless one entry equals "pi"
// after trimming, ignoring case: [" PI "] gives false, while ["atlas"] and [""] give true.
bool ProductsExcludePi(const std::vector<std::string>& products) {
  if (products.empty()) return false;
  for (const std::string& p : products) {
    if (strings::EqualFoldASCII(strings::TrimSpace(p), "pi")) return false;
  }
  return true;
}

// A rule may name either the SKILL.md file or the directory holding it, so both forms of each
// origin are tried. Both sides pass through CanonicalConfigPath, which lets a rule for "~/x" match
// a skill that was found through a link pointing at ~/x. Relative rule paths are taken from
// pi_home.
bool RulePathMatches(const ConfigRule& rule, const InventoryRecord& record, const std::string& home,
                     const std::string& pi_home) {
  std::optional<std::string> want = CanonicalConfigPath(rule.path, home, pi_home);
  if (!want) return false;
  for (const SkillOrigin& origin : record.origins) {
    const std::string& file =
        origin.resolved_path.empty() ? origin.absolute_path : origin.resolved_path;
    // The comparison is between optionals. Because want is known to hold a value here, an origin
    // path that could not be made canonical never matches.
    if (std::optional<std::string> p = CanonicalConfigPath(file, home, pi_home); p == want) {
      return true;
    }
    if (std::optional<std::string> d = CanonicalConfigPath(filepath::Dir(file), home, pi_home);
        d == want) {
      return true;
    }
  }
  return false;
}

// The last rule that matches the skill, or null.
const ConfigRule* MatchingRule(const std::vector<ConfigRule>& rules, const InventoryRecord& record,
                               const std::string& home, const std::string& pi_home) {
  const ConfigRule* last = nullptr;
  for (const ConfigRule& rule : rules) {
    // This tests whether the optional is set, not its value: a rule with enabled=false goes on,
    // while a rule that never states enabled has no effect and cannot override an earlier one.
    if (!rule.enabled) continue;
    const std::string name = Trimmed(rule.name);
    const std::string path = Trimmed(rule.path);
    // Exactly one of name and path must be given. The two tests are equal when both are blank or
    // both are filled, so {"name":"kept","path":"x"} is skipped just like an empty rule.
    if (name.empty() == path.empty()) continue;
    const bool matches = !name.empty() ? record.skill.summary.name == name
                                       : RulePathMatches(rule, record, home, pi_home);
    // There is no early exit, because later rules override earlier ones. The pointer refers into
    // the caller's vector and is valid only as long as that vector is unchanged.
    if (matches) last = &rule;
  }
  return last;
}

bool HasOrigin(const InventoryRecord& record, std::string_view source) {
  for (const SkillOrigin& o : record.origins) {
    if (o.source == source) return true;
  }
  return false;
}

// A field of the wrong type fails the whole list instead of dropping one rule, so a disabling rule
// cannot vanish unnoticed. Unknown keys are ignored, and a JSON null document counts as an empty
// list. Parsing runs with exceptions off, which is why the discarded state is checked.
Result<std::vector<ConfigRule>> DecodeRules(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_null())) {
    return Error("migration policy is not a list of rules");
  }
  std::vector<ConfigRule> rules;
  if (doc.is_null()) return rules;
  for (const nlohmann::json& item : doc) {
    if (!item.is_object()) return Error("migration policy rule is not an object");
    ConfigRule rule;
    for (const auto& [key, value] : item.items()) {
      if (key == "path" || key == "name") {
        if (value.is_null()) continue;
        if (!value.is_string()) return Error("migration policy rule field is not text");
        (key == "path" ? rule.path : rule.name) = value.get<std::string>();
      } else if (key == "enabled") {
        // A null leaves the optional unset, and MatchingRule then skips the rule.
        if (value.is_null()) continue;
        if (!value.is_boolean()) return Error("migration policy rule enabled is not a bool");
        rule.enabled = value.get<bool>();
      }
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// Gives paths one comparable form: "~" and "~/x" expand from home, "/x" stays as it is, and any
// other text is joined to base, so "skills/rel" becomes base/skills/rel. Blank input yields
// nullopt. Callers choose the base: the pi home for availability, the legacy home during
// migration.
std::optional<std::string> CanonicalConfigPath(std::string_view value_in, const std::string& home,
                                               const std::string& base) {
  std::string value = Trimmed(value_in);
  if (value.empty()) return std::nullopt;
  if (value == "~") {
    value = home;
  } else if (strings::HasPrefix(value, "~/")) {
    value = filepath::Join(home, value.substr(2));
  } else if (!strings::HasPrefix(value, "/")) {
    value = filepath::Join(base, value);
  }
  Result<std::string> abs = filepath::Abs(value);
  if (!abs.ok()) return std::nullopt;
  std::string path = *abs;
  // Resolution fails for a path that does not exist, for instance. The absolute path is then kept
  // unresolved, so the rule still has a value to compare.
  if (Result<std::string> resolved = filepath::EvalSymlinks(path); resolved.ok()) path = *resolved;
  return filepath::Clean(path);
}

// Policy rules are loaded before the settings.json ones, and since the last match wins, the user's
// settings override the migrated policy. A missing file is normal and adds nothing. Any other
// failure drops all rules and sets unknown_reason, which makes ApplyAvailability report "unknown"
// instead of judging from half a configuration.
LoadedConfig LoadConfig(const std::string& pi_home, const std::string& display_path) {
  LoadedConfig out;
  auto fail = [&](std::string code, std::string message) {
    out.rules.clear();
    // The code is copied here because the next statement moves it into the issue.
    out.unknown_reason = code;
    out.issue = Issue{.code = std::move(code),
                      .message = std::move(message),
                      .source = std::string(kSourcePiHome),
                      .display_path = display_path};
    return out;
  };
  const std::string policy_path = filepath::Join(pi_home, "skills", std::string(kImportedLegacyDir),
                                                 std::string(kMigrationPolicyFile));
  Result<std::string> policy = ReadCappedFile(policy_path, kConfigFileLimit);
  if (policy.ok()) {
    Result<std::vector<ConfigRule>> rules = DecodeRules(*policy);
    if (!rules.ok()) return fail("config_invalid", "迁移的技能禁用配置无法读取。");
    out.rules = std::move(*rules);
  } else if (!IsNotExist(policy.error())) {
    return fail("config_invalid", "迁移的技能禁用配置无法读取。");
  }
  Result<std::string> settings =
      ReadCappedFile(filepath::Join(pi_home, "settings.json"), kConfigFileLimit);
  if (!settings.ok()) {
    if (IsNotExist(settings.error())) return out;
    return fail("config_unreadable", "无法读取本机 Pi settings.json。");
  }
  nlohmann::json doc = nlohmann::json::parse(*settings, nullptr, false);
  auto invalid = [&] { return fail("config_invalid", "本机 Pi settings.json 不是有效的 JSON。"); };
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return invalid();
  if (doc.is_null() || !doc.contains("skills") || doc["skills"].is_null()) return out;
  const nlohmann::json& skills = doc["skills"];
  if (!skills.is_array()) return invalid();
  for (const nlohmann::json& entry : skills) {
    if (!entry.is_string()) return invalid();
  }
  for (const nlohmann::json& entry : skills) {
    const std::string text = entry.get<std::string>();
    // Only entries starting with "-" become rules: "-~/x" disables the path "~/x", and "+y" is
    // ignored. A lone "-" gives an empty path, which MatchingRule skips.
    if (strings::HasPrefix(text, "-")) {
      out.rules.push_back(ConfigRule{.path = text.substr(1), .enabled = false});
    }
  }
  return out;
}

// The checks run from strongest to weakest: invalid metadata and an excluding product policy
// settle both surfaces at once, before configuration or runtime is considered. app_cli must be
// final before the runtime part, because quorvel may copy it.
void ApplyAvailability(InventoryRecord* record, const std::vector<ConfigRule>& rules,
                       std::string_view unknown_reason, const RuntimeFlags& runtime,
                       const std::string& home, const std::string& pi_home) {
  SkillSummary& s = record->skill.summary;
  if (!s.valid) {
    s.app_cli = s.quorvel = Diag("invalid", "invalid_skill", "SKILL.md 元数据无效。");
    return;
  }
  if (ProductsExcludePi(s.products)) {
    s.app_cli = s.quorvel = Diag("unknown", "product_restricted", "Skill 产品策略未包含 Pi。");
    return;
  }
  s.app_cli = AppAvailable(s.source);
  if (!unknown_reason.empty()) {
    s.app_cli = Diag("unknown", std::string(unknown_reason), "无法根据本机 Pi 配置确认可用性。");
  } else if (const ConfigRule* rule = MatchingRule(rules, *record, home, pi_home);
             rule != nullptr && rule->enabled == false) {
    s.app_cli = Diag("disabled", "disabled_by_config", "本机 Pi 配置已禁用此 Skill。");
  }
  if (runtime.unknown) {
    s.quorvel = Diag("unknown", "runtime_home_unknown", "无法确认 Quorvel Pi 运行时可用性。");
    return;
  }
  // Without isolation the runtime gets the same verdict as the command line, including disabled
  // and unknown states.
  if (!runtime.isolated) {
    s.quorvel = s.app_cli;
    return;
  }
  const bool pi = HasOrigin(*record, kSourcePiHome);
  const bool user = HasOrigin(*record, kSourceUserShared);
  const bool admin = HasOrigin(*record, kSourceAdmin);
  // From here on the rules are not consulted, so a skill disabled for the command line can still
  // be available to the isolated runtime. With shared_skills, a pi home origin is enough, and so
  // are origins that are neither user nor admin, such as built-in ones. The emptiness test keeps a
  // record without origins out of this branch.
  if (runtime.shared_skills && (pi || (!record->origins.empty() && !user && !admin))) {
    s.quorvel = Diag("available", "pi_home", "Pluvo 使用已迁移的私有技能目录。");
  } else if (user) {
    s.quorvel = Diag("available", "user_shared", "位于 Pi 共享用户目录，Quorvel 预计可用。");
  } else if (admin) {
    s.quorvel = Diag("available", "admin", "位于管理员 Skill 目录，Quorvel 预计可用。");
  } else if (pi) {
    s.quorvel = Diag("not_shared", "runtime_home_isolated",
                     "Quorvel 使用隔离 Pi Home，无法发现此兼容目录入口。");
  } else {
    s.quorvel = Diag("unknown", "system_runtime_unconfirmed",
                     "无法从本机静态扫描确认隔离运行时的内置 Skill。");
  }
}

}  // namespace pluvo::service::agentskill
