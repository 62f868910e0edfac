// The shots of a storyboard document as the storyboard video view reads them: one section
// per second-level heading, with its block id, its heading occurrence and the texts shown
// and generated from it. These rules are the view's own: a section-id comment names a
// section only in the form "section_...", headings are compared without bold markers and
// backquotes, and a section runs to the next heading line of level one or two.
//
//   for (const StoryboardVideoSection& s : StoryboardVideoSections("d1", doc.content)) {
//     StoryboardSectionTexts texts = StoryboardSectionTextsOf(s.markdown, s.title);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::generation::storyboard {

struct StoryboardVideoSection {
  std::string block_id;
  int heading_level = 2;
  int heading_occurrence = 0;  // 1 for the first heading with this cleaned text
  std::string markdown;        // heading line to the next heading of level 1 or 2, trimmed
  std::string title;           // the cleaned heading text
};

// "**" and backquotes removed, trimmed, white-space runs made one blank.
[[nodiscard]] std::string CleanStoryboardInlineMarkdown(std::string_view text);

// The content without a leading byte-order mark and without a frontmatter block that opens
// with a "---" line and closes with a later "---" line; otherwise the whole content.
[[nodiscard]] std::string StripStoryboardFrontmatter(std::string_view content);

// The second-level sections of the content, in order; sections with empty text are left
// out.
[[nodiscard]] std::vector<StoryboardVideoSection> StoryboardVideoSections(
    std::string_view document_id, std::string_view content);

struct StoryboardSectionTexts {
  std::string prompt;      // never empty when the title is not
  std::string plain_text;  // paragraphs separated by blank lines
  // The section's own text without its heading, for choosing between merged shots.
  std::string prompt_body;
};

// The texts of a section; section-id comments, placeholder comments and section-video
// link lines are never part of them.
[[nodiscard]] StoryboardSectionTexts StoryboardSectionTextsOf(std::string_view markdown,
                                                              std::string_view title);

}  // namespace pluvo::service::generation::storyboard
