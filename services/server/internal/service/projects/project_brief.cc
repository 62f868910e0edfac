/*
 * Converts a brief between its stored JSON, its Markdown table and updated copies. The member
 * pointers in kFields drive patch conversion, merging and rendering alike, so the three loops
 * cover the same answers and leave updated_at alone. A patch first becomes values plus a mask,
 * then Apply merges these into a copy; stamping the time before encoding is left to the caller.
 */
#include "services/server/internal/service/projects/project_brief.h"

#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/platform/timestamp/timestamp.h"

namespace pluvo::service::projects {
namespace {

constexpr std::string_view kUnset = "[未设定]";

// The answer fields with their labels, in the order they are shown.
struct BriefField {
  std::string_view label;
  std::string ProjectBrief::*value;
  bool ProjectBriefUpdateMask::*flag;
  std::optional<std::string> ProjectBriefPatch::*patch;
};

// A new answer needs a row here besides its struct members. Without the row it could still be
// stored as JSON, but patches, Apply and Render would pass over it.
constexpr BriefField kFields[] = {
    {"媒介", &ProjectBrief::medium, &ProjectBriefUpdateMask::medium, &ProjectBriefPatch::medium},
    {"类型", &ProjectBrief::genre, &ProjectBriefUpdateMask::genre, &ProjectBriefPatch::genre},
    {"节奏", &ProjectBrief::pacing, &ProjectBriefUpdateMask::pacing, &ProjectBriefPatch::pacing},
    {"受众", &ProjectBrief::audience, &ProjectBriefUpdateMask::audience,
     &ProjectBriefPatch::audience},
    {"基调", &ProjectBrief::tone, &ProjectBriefUpdateMask::tone, &ProjectBriefPatch::tone},
    {"参考", &ProjectBrief::references, &ProjectBriefUpdateMask::references,
     &ProjectBriefPatch::references},
    {"其他约束", &ProjectBrief::notes, &ProjectBriefUpdateMask::notes, &ProjectBriefPatch::notes},
};

// A table cell that keeps the row intact: an unescaped "|" would end the cell and a line
// break the row. "\|" stays a pipe inside a cell however many backslashes precede it.
std::string TableCell(std::string_view value) {
  std::string cell;
  cell.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '|') {
      cell += "\\|";
    } else if (c == '\r' || c == '\n') {
      // CR followed by LF is consumed as a pair, so "a\r\nb" gets one break tag, while "a\n\rb"
      // gets two.
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      cell += "<br>";
    } else {
      cell += c;
    }
  }
  return cell;
}

}  // namespace

ProjectBrief ProjectBrief::Apply(const ProjectBrief& values,
                                 const ProjectBriefUpdateMask& mask) const {
  ProjectBrief out = *this;
  for (const BriefField& field : kFields) {
    // The mask alone decides: a flagged field with an empty new value clears the old answer, and
    // an unflagged one is ignored even if values holds text.
    if (mask.*field.flag) out.*field.value = values.*field.value;
  }
  return out;
}

std::string ProjectBrief::Render() const {
  std::vector<std::string> lines = {"| 字段 | 当前值 |", "| --- | --- |"};
  for (const BriefField& field : kFields) {
    const std::string& value = this->*field.value;
    // Trimming serves only the blank test: "\n" shows as unset, but " x " keeps its spaces in the
    // cell.
    const std::string shown =
        strings::TrimSpace(value).empty() ? std::string(kUnset) : TableCell(value);
    lines.push_back(Sprintf("| %s | %s |", field.label, shown));
  }
  return strings::JoinStrings(lines, "\n");
}

// Comparing with a default mask also covers flags added to the struct later.
bool ProjectBriefUpdateMask::Empty() const { return *this == ProjectBriefUpdateMask{}; }

std::pair<ProjectBrief, ProjectBriefUpdateMask> ProjectBriefPatchToUpdate(
    const ProjectBriefPatch& patch) {
  ProjectBrief values;
  ProjectBriefUpdateMask mask;
  for (const BriefField& field : kFields) {
    const std::optional<std::string>& given = patch.*field.patch;
    if (!given) continue;
    values.*field.value = *given;
    mask.*field.flag = true;
  }
  return {values, mask};
}

Result<ProjectBrief> DecodeProjectBriefJSON(std::string_view project_id, std::string_view stored) {
  ProjectBrief brief;
  if (strings::TrimSpace(stored).empty()) return brief;
  json::DecodeOptions options;
  // Unknown keys are dropped here, so decoding a text and encoding the result again does not
  // preserve them.
  options.allow_unknown_fields = true;
  if (Error err = json::UnmarshalComplete(stored, &brief, options)) {
    return Errorf("decoding project brief for %s: %w", project_id, err);
  }
  return brief;
}

Result<std::string> EncodeProjectBriefJSON(const ProjectBrief& brief) {
  Result<std::string> encoded = json::MarshalChecked(brief);
  if (!encoded.ok()) return Errorf("encoding project brief: %w", encoded.error());
  return encoded;
}

std::string NowProjectBriefTimestamp() { return platform::timestamp::NowRFC3339Nano(); }

}  // namespace pluvo::service::projects
