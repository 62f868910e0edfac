// The pieces of the skill inventory shared by its files: the bounded readers, the parser of
// one skill directory, the availability rules and the display paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/service/agentskill/service.h"

namespace pluvo::service::agentskill {

inline std::string Trimmed(std::string_view text) { return std::string(strings::TrimSpace(text)); }
inline Issue MakeIssue(std::string code, std::string message, std::string_view source = "",
                       std::string display = "") {
  return Issue{.code = std::move(code),
               .message = std::move(message),
               .source = std::string(source),
               .display_path = std::move(display)};
}

const Error& ErrFileExceedsLimit();  // "file exceeds read limit"
const Error& ErrFileNotRegular();    // "file is not regular"

inline constexpr size_t kSkillFileLimit = 262144;
inline constexpr size_t kMetadataFileLimit = 65536;
inline constexpr size_t kConfigFileLimit = 1 << 20;

// The migrated tree inside <pi home>/skills, and its two files.
inline constexpr std::string_view kImportedLegacyDir = "imported-legacy";
inline constexpr std::string_view kMigrationPolicyFile = ".migration-policy.json";
inline constexpr std::string_view kMigrationReportFile = ".migration-report.json";

[[nodiscard]] Result<std::string> ReadCappedFile(const std::string& path, size_t limit);
// The first limit bytes of a regular file (the final element not followed); cut is set
// when the file holds more.
[[nodiscard]] Result<std::pair<std::string, bool>> ReadFilePreview(const std::string& path,
                                                                   size_t limit);
bool IsDirectory(const std::string& path);
bool IsSymlink(const std::string& path);
std::string SingleLine(std::string_view text);

// The skill as one directory gives it.
struct ParsedSkill {
  SkillSummary summary;
  std::string absolute_path;  // SKILL.md
  std::string resolved_path;  // SKILL.md with links resolved, or empty
  std::vector<ToolDependency> dependencies;
  std::vector<Issue> issues;
  std::string raw;
  bool preview = false;
};
ParsedSkill ParseSkillDirectory(std::string_view source, std::string_view directory,
                                std::string_view display_directory);
// The front matter's {name, description}, or the issue code and message.
struct Frontmatter {
  std::string name;
  std::string description;
};
std::variant<Frontmatter, std::pair<std::string, std::string>> ParseFrontmatter(
    std::string_view text);
std::string RepairUnquotedColonScalars(std::string_view text);

struct InventoryRecord {
  ParsedSkill skill;
  std::vector<SkillOrigin> origins;
};
std::tuple<std::string, bool, std::vector<Issue>> LoadDetailPreview(const InventoryRecord& record);

struct ConfigRule {
  std::string path;
  std::string name;
  std::optional<bool> enabled;
  bool operator==(const ConfigRule&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("path", &ConfigRule::path, json::kOmitEmpty),
                      json::Field("name", &ConfigRule::name, json::kOmitEmpty),
                      json::Field("enabled", &ConfigRule::enabled));
};

struct LoadedConfig {
  std::vector<ConfigRule> rules;
  std::string unknown_reason;
  std::optional<Issue> issue;
};
LoadedConfig LoadConfig(const std::string& pi_home, const std::string& display_path);

struct RuntimeFlags {
  bool unknown = false;
  bool isolated = false;
  bool shared_skills = false;
};
void ApplyAvailability(InventoryRecord* record, const std::vector<ConfigRule>& rules,
                       std::string_view unknown_reason, const RuntimeFlags& runtime,
                       const std::string& home, const std::string& pi_home);
std::optional<std::string> CanonicalConfigPath(std::string_view value, const std::string& home,
                                               const std::string& base);

// Display paths always use "/".
std::string DisplayPath(std::string_view path, std::string_view home);
std::string JoinDisplayPath(std::string_view base, const std::vector<std::string_view>& parts);
Result<std::string> AbsoluteFrom(std::string_view base, std::string_view value);

}  // namespace pluvo::service::agentskill
