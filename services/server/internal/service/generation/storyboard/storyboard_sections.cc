/*
 * Cuts a storyboard document into its second-level sections and derives the texts of each. The
 * content first loses its frontmatter and is split into lines; the headings found there set where
 * sections start and end, and each section gets its id from a comment above it or from a hash. The
 * texts are a separate step, which takes a section's markdown and title and filters the lines into
 * three lists. Lines are matched singly with RE2 patterns, so a heading inside a fenced code block
 * counts like any other. Nothing is kept between calls except the compiled patterns.
 */
#include "services/server/internal/service/generation/storyboard/storyboard_sections.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <utility>

#include "packages/base/strings.h"
#include "services/server/internal/service/generation/inputs/mention_markdown.h"

namespace pluvo::service::generation::storyboard {
namespace {

// The UTF-8 encoding of U+FEFF, three bytes long.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Each pattern is a function-local static, compiled on first use and then shared. This one wants
// the hashes at the very start of the line and white space after them: "##Hero" and " ## Hero" are
// no headings, and neither are seven hashes.
const RE2& StoryboardHeadingPattern() {
  static const RE2 re(R"(^(#{1,6})\s+(.+?)\s*$)");
  return re;
}
// Up to three leading blanks are allowed; a fourth makes the line ordinary text.
const RE2& StoryboardSectionIDCommentPattern() {
  static const RE2 re(R"(^ {0,3}<!--\s*section-id:\s*([A-Za-z0-9_-]+)\s*-->\s*$)");
  return re;
}
// Applied to an id already taken from a comment: "section_a-b_c" passes, "abc" and a bare
// "section_" do not.
const RE2& StoryboardSectionIDFormPattern() {
  static const RE2 re(R"(^section_[A-Za-z0-9_-]+$)");
  return re;
}
const RE2& StoryboardPlaceholderPattern() {
  static const RE2 re(R"(^\s*<!--\s*PLACEHOLDER\s*-->\s*$)");
  return re;
}
// The target may stand in angle brackets, where blanks are allowed, or bare, where a blank or a
// closing parenthesis ends the match. The pattern covers the whole line, so a link within a
// sentence does not match.
const RE2& StoryboardLinkLinePattern() {
  static const RE2 re(R"(^\[([^\]]+)\]\((?:<([^>]+)>|([^\s)]+))\)$)");
  return re;
}
// Accepts the full-width and the ASCII colon, and asks for a title of at least one character after
// it.
const RE2& StoryboardSectionVideoLabelPattern() {
  static const RE2 re(R"(^(章节视频)[：:]\s*(.+)$)");
  return re;
}

struct StoryboardHeadingLine {
  int level = 0;
  std::string text;  // as written
};

std::optional<StoryboardHeadingLine> ParseStoryboardHeadingLine(std::string_view line) {
  std::string hashes, text;
  // The number of hashes is the level, so "### Sub" gives level 3 and the text "Sub".
  if (!RE2::FullMatch(line, StoryboardHeadingPattern(), &hashes, &text)) return std::nullopt;
  return StoryboardHeadingLine{static_cast<int>(hashes.size()), std::move(text)};
}

std::optional<std::string> StoryboardSectionIDComment(std::string_view line) {
  std::string id;
  if (!RE2::FullMatch(line, StoryboardSectionIDCommentPattern(), &id)) return std::nullopt;
  return id;
}

bool IsStoryboardPlaceholderComment(std::string_view trimmed) {
  return RE2::FullMatch(trimmed, StoryboardPlaceholderPattern());
}

// A line that only links the section's video ("[章节视频：title](url)") stands for that
// video and is no text of the section.
bool StoryboardMediaLine(std::string_view trimmed) {
  std::string label, angled, bare;
  // The alternative that did not take part leaves its string empty, so at most one of angled and
  // bare is filled.
  if (!RE2::FullMatch(trimmed, StoryboardLinkLinePattern(), &label, &angled, &bare)) {
    return false;
  }
  if (!RE2::FullMatch(label, StoryboardSectionVideoLabelPattern())) return false;
  // A link whose target is blank, such as "(<  >)", names no video and remains text of the
  // section.
  return !strings::TrimSpace(angled.empty() ? bare : angled).empty();
}

struct StoryboardVideoHeading {
  int level = 0;
  size_t line_index = 0;
  std::string text;  // cleaned
};

std::vector<StoryboardVideoHeading> StoryboardHeadings(const std::vector<std::string>& lines) {
  std::vector<StoryboardVideoHeading> headings;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<StoryboardHeadingLine> heading = ParseStoryboardHeadingLine(lines[i]);
    if (!heading) continue;
    std::string text = CleanStoryboardInlineMarkdown(heading->text);
    // A heading such as "## **`  `**" cleans to nothing. Dropping it here means it neither opens a
    // section nor ends the one before it.
    if (text.empty()) continue;
    headings.push_back({heading->level, i, std::move(text)});
  }
  return headings;
}

// The id of the section-id comment on the nearest non-blank line above the heading, when
// it has the section form.
std::optional<std::string> StoryboardSectionIDAbove(const std::vector<std::string>& lines,
                                                    size_t heading_index) {
  // Counting down to 1 and reading i - 1 keeps the unsigned index from wrapping when the heading
  // is the first line.
  for (size_t i = heading_index; i > 0; --i) {
    const std::string& line = lines[i - 1];
    if (strings::TrimSpace(line).empty()) continue;
    std::optional<std::string> id = StoryboardSectionIDComment(line);
    // The first non-blank line settles the matter: other text, or an id of another form, ends the
    // search even if a fitting comment stands higher up.
    if (!id || !RE2::FullMatch(*id, StoryboardSectionIDFormPattern())) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// For document "d1" and the first "Hero" the key is "d1|2|1|Hero". Renaming the heading, or
// putting an equal one before it, therefore changes the id. The hyphen in "section-" keeps hashed
// ids apart from commented ones, which begin with "section_".
std::string StoryboardHashedBlockID(std::string_view document_id, int level, int occurrence,
                                    std::string_view text) {
  std::string key(document_id);
  key += "|" + std::to_string(level) + "|" + std::to_string(occurrence) + "|";
  key += text;
  return "section-" + inputs::GenerationJSHashBase36(key);
}

}  // namespace

std::string CleanStoryboardInlineMarkdown(std::string_view text) {
  // The markers go before the white space is folded, so blanks that were inside them fold too: "A
  // **bold**  `step`." becomes "A bold step.".
  std::string cleaned = strings::ReplaceAll(text, "**", "");
  cleaned = strings::ReplaceAll(cleaned, "`", "");
  return strings::JoinStrings(strings::Fields(cleaned), " ");
}

std::string StripStoryboardFrontmatter(std::string_view content) {
  // The mark goes even when no frontmatter follows; left in place it would hide an opening line or
  // a heading at the start.
  if (strings::HasPrefix(content, kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  constexpr std::string_view kOpening = "---\n";
  // A line break is needed on both sides, so a closing "---" that ends the content without one
  // leaves the block unclosed and the content whole.
  constexpr std::string_view kClosing = "\n---\n";
  if (!strings::HasPrefix(content, kOpening)) return std::string(content);
  // The closing line is searched after the opening one, so "---\n---\n" is no block.
  const size_t close = content.find(kClosing, kOpening.size());
  if (close == std::string_view::npos) return std::string(content);
  return std::string(content.substr(close + kClosing.size()));
}

std::vector<StoryboardVideoSection> StoryboardVideoSections(std::string_view document_id,
                                                            std::string_view content) {
  const std::vector<std::string> lines = strings::Split(StripStoryboardFrontmatter(content), "\n");
  const std::vector<StoryboardVideoHeading> headings = StoryboardHeadings(lines);
  std::map<std::pair<int, std::string>, int> occurrences;
  std::vector<StoryboardVideoSection> sections;
  for (size_t h = 0; h < headings.size(); ++h) {
    const StoryboardVideoHeading& heading = headings[h];
    if (heading.level != 2) continue;
    // The counter starts at zero and is raised first, which makes the first heading 1. Cleaned
    // texts are compared, so "**Hero**" and "Hero" share one count.
    const int occurrence = ++occurrences[{heading.level, heading.text}];
    size_t end = lines.size();
    for (size_t next = h + 1; next < headings.size(); ++next) {
      // Deeper headings stay inside: in "## A", "### Detail", "# Part" the section A ends just
      // before "# Part".
      if (headings[next].level <= 2) {
        end = headings[next].line_index;
        break;
      }
    }
    // The end line is excluded, yet a section-id comment above the next heading falls in this
    // section. It stays in the markdown, and StoryboardSectionTextsOf filters it out later.
    std::vector<std::string> section_lines(lines.begin() + heading.line_index, lines.begin() + end);
    std::string markdown = strings::TrimSpaceCopy(strings::JoinStrings(section_lines, "\n"));
    if (markdown.empty()) continue;
    std::optional<std::string> marked = StoryboardSectionIDAbove(lines, heading.line_index);
    // Two headings under equal comments get equal block ids; they are not made unique here, so
    // callers must expect repeats.
    sections.push_back({
        .block_id =
            marked ? *marked
                   : StoryboardHashedBlockID(document_id, heading.level, occurrence, heading.text),
        .heading_level = heading.level,
        .heading_occurrence = occurrence,
        .markdown = std::move(markdown),
        .title = heading.text,
    });
  }
  return sections;
}

StoryboardSectionTexts StoryboardSectionTextsOf(std::string_view markdown, std::string_view title) {
  std::vector<std::string> prompt_lines;
  std::vector<std::string> paragraphs;
  std::vector<std::string> body_lines;
  const std::string cleaned_title = CleanStoryboardInlineMarkdown(title);
  for (const std::string& line : strings::Split(markdown, "\n")) {
    if (StoryboardSectionIDComment(line)) continue;
    const std::string trimmed = strings::TrimSpaceCopy(line);
    if (IsStoryboardPlaceholderComment(trimmed) || StoryboardMediaLine(trimmed)) continue;
    // The prompt takes the line as written, blank lines and markers included; the other two texts
    // pass over blank lines.
    prompt_lines.push_back(line);
    if (trimmed.empty()) continue;

    std::optional<StoryboardHeadingLine> heading = ParseStoryboardHeadingLine(line);
    // Every non-blank line becomes a paragraph of its own, and a heading loses its hashes.
    std::string paragraph = CleanStoryboardInlineMarkdown(heading ? heading->text : line);
    if (!paragraph.empty()) paragraphs.push_back(std::move(paragraph));

    // The heading is read again from the trimmed line. An indented "  ## Hero" is plain text
    // above, but here it is recognised as the title and kept out of the body.
    std::optional<StoryboardHeadingLine> trimmed_heading = ParseStoryboardHeadingLine(trimmed);
    // The level is not compared, so a "### Hero" inside section "Hero" is left out as well.
    if (trimmed_heading && CleanStoryboardInlineMarkdown(trimmed_heading->text) == cleaned_title) {
      continue;
    }
    body_lines.push_back(trimmed);
  }
  StoryboardSectionTexts texts;
  texts.prompt = strings::TrimSpaceCopy(strings::JoinStrings(prompt_lines, "\n"));
  // Just the prompt falls back to the title; the plain text and the body may end up empty.
  if (texts.prompt.empty()) texts.prompt = strings::TrimSpaceCopy(title);
  texts.plain_text = strings::TrimSpaceCopy(strings::JoinStrings(paragraphs, "\n\n"));
  texts.prompt_body = strings::TrimSpaceCopy(strings::JoinStrings(body_lines, "\n"));
  return texts;
}

}  // namespace pluvo::service::generation::storyboard
