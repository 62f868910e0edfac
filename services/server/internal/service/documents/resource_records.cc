/*
 * Turns the level-two headings of resource documents into records and computes page bounds.
 * CollectResourceSections cuts each document into sections with an id, an occurrence number, a
 * title and Markdown. ResourcePrompt and ResourcePlainText each filter that Markdown in their own
 * way, and ResourceSummary shortens the plain text. The functions keep no state between calls
 * apart from patterns compiled once, so equal documents give equal records.
 */
#include "services/server/internal/service/documents/resource_records.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documents/sections/fence_state.h"
#include "services/server/internal/service/documents/sections/legacy_block_id.h"
#include "services/server/internal/service/documents/sections/section_headings.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::WorkspaceDocumentResourceRecord;

// Used for the occurrence key, the legacy id and the end of a section. Which headings match is
// decided by LevelTwoHeadingWithMarksPattern, so changing this number alone would make the two
// disagree.
constexpr int kResourceHeadingLevel = 2;
// Counted in runes, not bytes, and without the "..." that a cut summary gets, so a summary has at
// most 99 runes.
constexpr size_t kSummaryRunes = 96;

// The object is never deleted, so no thread can meet a destroyed pattern at exit. Callers must
// keep the result in a static reference, or each call would compile and leave behind another one.
const RE2& CompileResourcePattern(const char* pattern) {
  // Shared by every thread until the process ends.
  return *new RE2(pattern);
}

bool IsResourceCategory(std::string_view category) {
  return category == documentrecords::kCategoryCharacter ||
         category == documentrecords::kCategoryScene ||
         category == documentrecords::kCategoryProp ||
         category == documentrecords::kCategoryStoryboard;
}

struct ResourceSection {
  std::string block_id;
  int64_t occurrence = 0;
  std::string markdown;
  std::string title;
};

// Removes every "**" and backtick, paired or not: "**Ann** `x`" gives "Ann x". A single "*" stays.
std::string WithoutInlineMarks(std::string_view text) {
  return strings::ReplaceAll(strings::ReplaceAll(text, "**", ""), "`", "");
}

std::vector<ResourceSection> CollectResourceSections(
    const documentrecords::WorkspaceDocument& doc) {
  const std::vector<std::string> lines = sections::SplitContentLines(doc.content);
  std::vector<ResourceSection> out;
  std::map<std::string, int64_t> occurrences;
  std::set<std::string> used_ids;
  sections::FenceState fence;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The state before and after the line are both needed: an opening fence is open only after it,
    // a closing one only before it. Both are skipped, as is a "## " line between them.
    const bool was_open = fence.open;
    fence.Update(lines[i]);
    if (was_open || fence.open) continue;
    std::string marks;
    std::string raw;
    if (!RE2::FullMatch(lines[i], sections::LevelTwoHeadingWithMarksPattern(), &marks, &raw)) {
      continue;
    }
    const std::string anchor = sections::NormalizeAnchorHeading(raw);
    const std::string title = sections::NormalizeHeading(WithoutInlineMarks(raw));
    // Comes before the count, so a heading without a title takes no occurrence number.
    if (title.empty()) continue;
    // Counted even when a marker will supply the id, so adding a marker to one of two equal
    // headings does not renumber the other and change its legacy id.
    const int64_t occurrence = ++occurrences[std::to_string(kResourceHeadingLevel) + "|" +
                                             (anchor.empty() ? title : anchor)];
    const int index = static_cast<int>(i);
    std::string id;
    // Blank lines are passed over, but the first line with text ends the search whether or not it
    // is a marker, so a marker further up is never taken.
    for (int above = index - 1; above >= 0; --above) {
      if (sections::IsBlankLine(lines[static_cast<size_t>(above)])) continue;
      std::string marker = sections::RawIDFromLine(lines[static_cast<size_t>(above)]);
      // The insert fails for an id already used in this document. If a section is copied with its
      // marker, the first keeps the id and the copy falls back to a legacy one.
      if (sections::IsCanonicalID(marker) && used_ids.insert(marker).second) {
        id = std::move(marker);
      }
      break;
    }
    if (id.empty()) {
      id = sections::LegacyBlockID(doc.id, kResourceHeadingLevel, static_cast<int>(occurrence),
                                   anchor);
    }
    const int end = sections::EndLine(lines, index, kResourceHeadingLevel);
    std::vector<std::string> body(lines.begin() + index, lines.begin() + end);
    std::string markdown = strings::TrimSpaceCopy(strings::JoinStrings(body, "\n"));
    if (markdown.empty()) continue;
    out.push_back({std::move(id), occurrence, std::move(markdown), title});
  }
  return out;
}

// Drops a line if it yields any raw id, canonical or not, so markers that CollectResourceSections
// refused do not leak into the text either.
std::vector<std::string> LinesWithoutMarkers(std::string_view markdown) {
  std::vector<std::string> kept;
  for (std::string& line : sections::SplitContentLines(markdown)) {
    if (sections::RawIDFromLine(line).empty()) kept.push_back(std::move(line));
  }
  return kept;
}

// A line that is one image and nothing else, not counting images still being generated.
bool IsImageLine(std::string_view line) {
  // The destination is either in angle brackets, where spaces are allowed, or bare without spaces.
  // The anchors make a line with text beside the image fail, and so does an image with a quoted
  // title.
  static const RE2& image =
      CompileResourcePattern(R"re(^!\[([^\]]*)\]\((?:<([^>]+)>|([^\s)]+))\)$)re");
  static const RE2& pending = CompileResourcePattern(
      "^(?:quorvel-pluvo-section-image-pending|brenvo-cli-section-image-pending):");
  std::string alt;
  std::string bracketed;
  std::string bare;
  if (!RE2::FullMatch(line, image, &alt, &bracketed, &bare)) return false;
  // At most one of the two groups has captured text, the other is empty; "![a](<b c.png>)" fills
  // the first and "![a](b.png)" the second.
  std::string_view destination = strings::TrimSpace(bracketed);
  if (destination.empty()) destination = strings::TrimSpace(bare);
  return !destination.empty() && !RE2::PartialMatch(alt, pending);
}

// The heading line is part of the Markdown and stays in the prompt; the title is used only when
// nothing else is left.
std::string ResourcePrompt(std::string_view markdown, std::string_view title) {
  std::vector<std::string> kept;
  int blank_run = 0;
  for (std::string& line : LinesWithoutMarkers(markdown)) {
    if (IsImageLine(strings::TrimSpace(line))) continue;
    if (sections::IsBlankLine(line)) {
      // Keeps two blank lines of a run. A removed image line does not reset the count, so two
      // blanks, an image and two more blanks leave two, not four.
      if (++blank_run > 2) continue;
    } else {
      blank_run = 0;
    }
    kept.push_back(std::move(line));
  }
  std::string prompt = strings::TrimSpaceCopy(strings::JoinStrings(kept, "\n"));
  return prompt.empty() ? strings::TrimSpaceCopy(title) : prompt;
}

std::string ResourcePlainText(std::string_view markdown) {
  static const RE2& mention = CompileResourcePattern(R"re(@\[([^\]]*)\]\((?:<[^>]+>|[^\s)]+)\))re");
  std::vector<std::string> kept;
  for (const std::string& raw : LinesWithoutMarkers(markdown)) {
    std::string line = strings::TrimSpaceCopy(raw);
    if (line.empty() || IsImageLine(line)) continue;
    std::string marks;
    std::string heading;
    if (RE2::FullMatch(line, sections::LevelTwoHeadingWithMarksPattern(), &marks, &heading)) {
      line = heading;
    }
    // Replaces a mention by its label, so "@[Ann](x)" becomes "Ann". This runs before the
    // backticks and "**" are removed, while the link is still as written.
    RE2::GlobalReplace(&line, mention, "\\1");
    line = strings::TrimSpaceCopy(WithoutInlineMarks(line));
    if (!line.empty()) kept.push_back(std::move(line));
  }
  // Each kept line becomes its own paragraph; ResourceSummary later splits on "\n" and skips the
  // empty pieces this creates.
  return strings::TrimSpaceCopy(strings::JoinStrings(kept, "\n\n"));
}

std::string ResourceSummary(std::string_view plain_text, std::string_view title) {
  const std::string normalized_title = sections::NormalizeHeading(title);
  std::vector<std::string> parts;
  for (const std::string& raw : strings::Split(plain_text, "\n")) {
    std::string line = strings::TrimSpaceCopy(raw);
    // Every line equal to the title after normalizing is dropped, not just the heading, so a
    // summary does not repeat the name shown beside it.
    if (line.empty() || sections::NormalizeHeading(line) == normalized_title) continue;
    parts.push_back(std::move(line));
  }
  std::string summary = strings::JoinStrings(parts, " ");
  // 96 runes come back whole; 97 are cut to 96, trimmed, then given "...", so no space stands
  // before the dots.
  if (utf8::CountRunes(summary) <= kSummaryRunes) return summary;
  return strings::TrimSpaceCopy(utf8::TruncateRunes(summary, kSummaryRunes)) + "...";
}

}  // namespace

std::vector<WorkspaceDocumentResourceRecord> WorkspaceDocumentResourceRecordsFromDocuments(
    const std::vector<documentrecords::WorkspaceDocument>& documents) {
  std::vector<WorkspaceDocumentResourceRecord> out;
  for (const documentrecords::WorkspaceDocument& doc : documents) {
    // The normalized value is what is compared and stored, so spellings that normalize alike give
    // the same type and the same id prefix.
    const std::string category = documentrecords::NormalizeDocumentCategoryValue(doc.category);
    if (!IsResourceCategory(category)) continue;
    for (ResourceSection& section : CollectResourceSections(doc)) {
      WorkspaceDocumentResourceRecord record;
      record.id = category + ":" + doc.id + ":" + section.block_id;
      record.type = category;
      record.title = section.title;
      // The prompt and the plain text must be made before section.markdown is moved into the
      // record below, and the summary after the plain text it reads.
      record.prompt = ResourcePrompt(section.markdown, section.title);
      record.plain_text = ResourcePlainText(section.markdown);
      record.summary = ResourceSummary(record.plain_text, section.title);
      record.document_id = doc.id;
      record.document_title = doc.title;
      record.section_id = section.block_id;
      record.block_id = section.block_id;
      record.heading_level = kResourceHeadingLevel;
      record.heading_occurrence = section.occurrence;
      record.markdown = std::move(section.markdown);
      record.can_generate = !strings::TrimSpace(record.prompt).empty();
      record.source_category = category;
      out.push_back(std::move(record));
    }
  }
  return out;
}

Result<PageRange> PageBounds(int64_t offset, int64_t limit, int64_t total) {
  // The default is put in before the range check, which would otherwise refuse 0.
  if (limit == 0) limit = 50;
  if (offset < 0 || limit < 1 || limit > 100) {
    return Error("invalid_pagination: limit must be 1..100", ErrorKind::kInvalidInput);
  }
  PageRange range;
  // An offset past the end is not an error: it gives an empty page with start and end equal to
  // total and no next_offset.
  range.start = std::min(offset, total);
  // Taking the smaller of what remains and limit avoids adding limit past total. With total 120
  // and limit 50, offset 50 gives 50 to 100 and next_offset 100; offset 100 gives 100 to 120 and
  // none.
  range.end = range.start + std::min(total - range.start, limit);
  if (range.end < total) range.next_offset = range.end;
  return range;
}

}  // namespace pluvo::service::documents
