/*
 * Cuts a document into the sections that canonical ids name, and checks stored hashes against
 * text. HistorySectionsFromContent joins the heading outline with the marker above each heading
 * and drops ids that occur twice or more. The lookup by id runs that same full pass, so it follows
 * the same duplicate rule.
 */
#include "services/server/internal/service/documents/sections/section_history.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "services/server/internal/service/documentrecords/document_markdown.h"
#include "services/server/internal/service/documents/sections/section_headings.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents::sections {
namespace {

// Puts "\n" between lines and none after the last, so a range that ends in a blank line ends in
// one "\n". An end past the list is cut to its size.
std::string JoinRange(const std::vector<std::string>& lines, int start, int end) {
  std::string out;
  end = std::min(end, static_cast<int>(lines.size()));
  for (int i = std::max(start, 0); i < end; ++i) {
    if (i > start) out += '\n';
    out += lines[static_cast<size_t>(i)];
  }
  return out;
}

}  // namespace

std::vector<IdentifiedHistorySection> HistorySectionsFromContent(std::string_view content) {
  std::vector<std::string> lines = SplitContentLines(content);
  // A dropped section leaves an empty slot instead of being erased, so the places held in recorded
  // stay right.
  std::vector<std::optional<IdentifiedHistorySection>> ordered;
  std::map<std::string, size_t, std::less<>> recorded;  // id -> place in ordered
  std::set<std::string, std::less<>> duplicated;
  for (const markdownblocks::MarkdownHeading& heading : Headings(content)) {
    std::string id = IDBeforeHeadingLineWithIndex(lines, heading.start_line).first;
    // The check of duplicated stops a third heading with the same id. The second one removed the
    // id from recorded, so without this check the third would be taken as new.
    if (id.empty() || duplicated.count(id) != 0) continue;
    if (auto it = recorded.find(id); it != recorded.end()) {
      ordered[it->second].reset();
      recorded.erase(it);
      duplicated.insert(std::move(id));
      continue;
    }
    HistorySection section;
    section.title = NormalizeHeading(heading.text);
    section.markdown = JoinRange(lines, heading.start_line, heading.end_line);
    section.content_hash = ContentHash(section.markdown);
    section.heading_line = heading.start_line;
    section.end_line = heading.end_line;
    // The id is copied into the map before the next line moves it away, and the current size is
    // the place the new entry will get.
    recorded.emplace(id, ordered.size());
    ordered.push_back(IdentifiedHistorySection{std::move(id), std::move(section)});
  }
  std::vector<IdentifiedHistorySection> out;
  // Ids that were dropped are gone from recorded, so its size is the exact number of filled slots.
  out.reserve(recorded.size());
  for (std::optional<IdentifiedHistorySection>& entry : ordered) {
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<HistorySection> HistorySectionFromContent(std::string_view content,
                                                        std::string_view section_id) {
  std::string id = NormalizeID(section_id);
  if (id.empty()) return std::nullopt;
  for (IdentifiedHistorySection& entry : HistorySectionsFromContent(content)) {
    // Moving out is fine here because the loop owns the temporary list, which is discarded on
    // return.
    if (entry.section_id == id) return std::move(entry.section);
  }
  return std::nullopt;
}

std::string VersionContentHash(std::string_view markdown) {
  return ContentHash(documentrecords::NormalizeDocumentVersionMarkdown(markdown));
}

bool VersionContentIsValid(std::string_view section_markdown, std::string_view content_hash) {
  if (content_hash.empty()) return false;
  // The text is hashed as given first, and the normalized form is worked out only if that does not
  // match.
  return content_hash == ContentHash(section_markdown) ||
         content_hash == VersionContentHash(section_markdown);
}

}  // namespace pluvo::service::documents::sections
