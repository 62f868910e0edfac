#include "services/server/internal/service/documents/sections/section_observation.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/section_headings.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

using repository::documents::DocumentSectionModel;

std::string SectionType(std::string_view category) {
  std::string normalized = documentrecords::NormalizeDocumentCategoryValue(category);
  if (normalized.empty() || documentrecords::ValidateDocumentCategory(normalized)) return "unknown";
  return normalized;
}

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& entry : path) {
    if (IsBlankLine(entry)) continue;
    if (!out.empty()) out += " / ";
    out += entry;
  }
  return out;
}

// Lines [begin, end) with the "\n"s between them: the lines are views into one text, so
// that is the piece of the text they span, hashed where it is rather than copied out.
std::string_view JoinedLines(const std::vector<std::string_view>& lines, int begin, int end) {
  end = std::min(end, static_cast<int>(lines.size()));
  if (begin < 0 || begin >= end) return {};
  const std::string_view first = lines[static_cast<size_t>(begin)];
  const std::string_view last = lines[static_cast<size_t>(end - 1)];
  return {first.data(), static_cast<size_t>(last.data() + last.size() - first.data())};
}

// What one observation shares across its documents.
struct Observation {
  std::string project_id;
  Time at;
  std::set<std::string> seen;
  std::vector<DocumentSectionModel> rows;

  DocumentSectionModel Row(const documentrecords::WorkspaceDocument& doc, const std::string& type,
                           const std::string& id, std::string_view fresh_status) {
    DocumentSectionModel row;
    row.project_id = project_id;
    row.section_id = id;
    row.document_id = doc.id;
    row.section_type = type;
    row.status = std::string(seen.insert(id).second ? fresh_status
                                                    : repository::documents::kSectionDuplicated);
    row.created_at = at;
    row.updated_at = at;
    row.last_seen_at = at;
    return row;
  }

  void Document(const documentrecords::WorkspaceDocument& doc,
                const std::vector<markdownblocks::MarkdownHeading>& headings) {
    const std::string type = SectionType(doc.category);
    const std::vector<std::string_view> lines = SplitContentLineViews(doc.content);
    // A row for each heading, mostly: each grown copy would move every row before it.
    rows.reserve(rows.size() + headings.size());
    std::set<int> heading_markers;
    std::vector<std::string> path;
    for (const markdownblocks::MarkdownHeading& heading : headings) {
      const size_t parents = static_cast<size_t>(std::max(heading.level - 1, 0));
      if (path.size() >= static_cast<size_t>(heading.level)) {
        path.resize(parents);
      } else {
        while (path.size() < parents) path.emplace_back();
      }
      const std::string title = NormalizeHeading(heading.text);
      path.push_back(title);

      auto [id, marker_line] = IDBeforeHeadingLineWithIndex(lines, heading.start_line);
      if (id.empty()) continue;
      DocumentSectionModel row = Row(doc, type, id, repository::documents::kSectionActive);
      heading_markers.insert(marker_line);
      row.title = title;
      row.observed_title = title;
      row.heading_level = heading.level;
      row.heading_path = JoinPath(path);
      row.line_start = heading.start_line + 1;
      row.line_end = heading.end_line;
      row.content_hash = ContentHash(JoinedLines(lines, heading.start_line, heading.end_line));
      rows.push_back(std::move(row));
    }

    FenceState fence;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      const std::string_view line = lines[static_cast<size_t>(i)];
      const bool inside = fence.open;
      fence.Update(line);
      if (inside || heading_markers.contains(i)) continue;
      std::string id = IDFromLine(line);
      if (id.empty()) continue;
      DocumentSectionModel row = Row(doc, type, id, repository::documents::kSectionDetached);
      row.line_start = i + 1;
      row.line_end = i + 1;
      row.content_hash = ContentHash(line);
      rows.push_back(std::move(row));
    }
  }
};

}  // namespace

std::vector<DocumentSectionModel> ObserveWorkspace(
    std::string_view project_id, const std::vector<documentrecords::WorkspaceDocument>& documents,
    std::string_view observed_at) {
  Observation observation{.project_id = std::string(project_id),
                          .at = domain::TimeFromString(observed_at)};
  for (const documentrecords::WorkspaceDocument& doc : documents) {
    observation.Document(doc, Headings(doc.content));
  }
  return std::move(observation.rows);
}

std::vector<DocumentSectionModel> ObserveDocument(
    std::string_view project_id, const documentrecords::WorkspaceDocument& doc,
    std::vector<markdownblocks::MarkdownHeading> outline, std::string_view observed_at) {
  Observation observation{.project_id = std::string(project_id),
                          .at = domain::TimeFromString(observed_at)};
  observation.Document(doc, Headings(doc.content, std::move(outline)));
  return std::move(observation.rows);
}

}  // namespace pluvo::service::documents::sections
