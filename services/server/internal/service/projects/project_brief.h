// The project brief: the user's short creative answers about a project (medium, genre,
// pacing, audience, tone, references, other constraints), stored as JSON in the project's
// registry row and shown to agents as a Markdown table.
//
//   auto [values, mask] = projects::ProjectBriefPatchToUpdate(patch);
//   if (!mask.Empty()) brief = brief.Apply(values, mask);
//   brief.updated_at = projects::NowProjectBriefTimestamp();
//   PLUVO_ASSIGN_OR_RETURN(std::string stored, projects::EncodeProjectBriefJSON(brief));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/result.h"

namespace pluvo::service::projects {

struct ProjectBriefUpdateMask;

struct ProjectBrief {
  std::string medium;
  std::string genre;
  std::string pacing;
  std::string audience;
  std::string tone;
  std::string references;
  std::string notes;
  std::string updated_at;  // the last save, UTC RFC 3339; not rendered

  // This brief with the masked fields taken from values; updated_at stays this brief's.
  [[nodiscard]] ProjectBrief Apply(const ProjectBrief& values,
                                   const ProjectBriefUpdateMask& mask) const;

  // "| 字段 | 当前值 |", "| --- | --- |" and one row per answer field, joined by single line
  // breaks without a final one. A blank answer shows "[未设定]"; "|" and line breaks in an
  // answer are escaped so that no answer can break the table.
  [[nodiscard]] std::string Render() const;

  bool operator==(const ProjectBrief&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("medium", &ProjectBrief::medium), json::Field("genre", &ProjectBrief::genre),
      json::Field("pacing", &ProjectBrief::pacing),
      json::Field("audience", &ProjectBrief::audience), json::Field("tone", &ProjectBrief::tone),
      json::Field("references", &ProjectBrief::references),
      json::Field("notes", &ProjectBrief::notes),
      json::Field("updatedAt", &ProjectBrief::updated_at));
};

// A partial update: a present key sets its field, also to the empty text; an absent (or
// null) key leaves it alone.
struct ProjectBriefPatch {
  std::optional<std::string> medium;
  std::optional<std::string> genre;
  std::optional<std::string> pacing;
  std::optional<std::string> audience;
  std::optional<std::string> tone;
  std::optional<std::string> references;
  std::optional<std::string> notes;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("medium", &ProjectBriefPatch::medium, json::kOmitEmpty),
                      json::Field("genre", &ProjectBriefPatch::genre, json::kOmitEmpty),
                      json::Field("pacing", &ProjectBriefPatch::pacing, json::kOmitEmpty),
                      json::Field("audience", &ProjectBriefPatch::audience, json::kOmitEmpty),
                      json::Field("tone", &ProjectBriefPatch::tone, json::kOmitEmpty),
                      json::Field("references", &ProjectBriefPatch::references, json::kOmitEmpty),
                      json::Field("notes", &ProjectBriefPatch::notes, json::kOmitEmpty));
};

// The descriptions agents see for the patch's fields, keyed like the JSON.
inline constexpr std::pair<std::string_view, std::string_view> kProjectBriefPatchDescriptions[] = {
    {"medium", "项目媒介，自由文本；只在用户已明确回答后传入。"},
    {"genre", "项目类型，自由文本；只在用户已明确回答后传入。"},
    {"pacing", "项目节奏，自由文本；只在用户已明确回答后传入。"},
    {"audience", "目标受众，自由文本；只在用户已明确回答后传入。"},
    {"tone", "项目基调，自由文本；只在用户已明确回答后传入。"},
    {"references", "参考作品或灵感，自由文本；只在用户已明确回答后传入。"},
    {"notes", "其他约束，自由文本；只在用户已明确回答后传入。"},
};

// Which fields an update takes from its new values.
struct ProjectBriefUpdateMask {
  bool medium = false;
  bool genre = false;
  bool pacing = false;
  bool audience = false;
  bool tone = false;
  bool references = false;
  bool notes = false;

  // True when no flag is set.
  [[nodiscard]] bool Empty() const;
  bool operator==(const ProjectBriefUpdateMask&) const = default;
};

// The result of a brief save: the brief afterwards and whether it changed.
struct ProjectBriefMutationResult {
  ProjectBrief brief;
  bool changed = false;
};

// The patch's present fields as new values (updated_at empty) and their mask.
[[nodiscard]] std::pair<ProjectBrief, ProjectBriefUpdateMask> ProjectBriefPatchToUpdate(
    const ProjectBriefPatch& patch);

// A blank stored text is the empty brief; otherwise JSON with unknown keys ignored and
// missing keys empty, failing with "decoding project brief for <project id>: %w".
[[nodiscard]] Result<ProjectBrief> DecodeProjectBriefJSON(std::string_view project_id,
                                                          std::string_view stored);

// Compact JSON with all eight keys in declared order ("encoding project brief: %w").
[[nodiscard]] Result<std::string> EncodeProjectBriefJSON(const ProjectBrief& brief);

// The current time, UTC RFC 3339 with nanoseconds, trailing zeros dropped.
[[nodiscard]] std::string NowProjectBriefTimestamp();

}  // namespace pluvo::service::projects
