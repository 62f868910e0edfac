// The text of identified sections as section history keeps it: each heading with a
// canonical marker gives its section's text (sub-sections included, without the markers),
// normalized title, hash and line range; and the hash checks of stored section versions.
//
//   std::optional<HistorySection> s = HistorySectionFromContent(content, "section_0a1b");
//   if (s) StoreVersion(s->markdown, VersionContentHash(s->markdown));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::documents::sections {

struct HistorySection {
  std::string title;         // the heading text, normalized
  std::string markdown;      // the section's lines joined with "\n"
  std::string content_hash;  // ContentHash of markdown
  int heading_line = 0;      // 0-based
  int end_line = 0;          // exclusive, 0-based
};

struct IdentifiedHistorySection {
  std::string section_id;
  HistorySection section;
};

// In the order of each id's first heading. An id that stands above two headings names
// neither, so history never mixes two sections.
[[nodiscard]] std::vector<IdentifiedHistorySection> HistorySectionsFromContent(
    std::string_view content);

// The section of the canonical id (trimmed); none for any other form of id.
[[nodiscard]] std::optional<HistorySection> HistorySectionFromContent(std::string_view content,
                                                                      std::string_view section_id);

// ContentHash of the Markdown in its version form (LF line ends, no trailing blank lines).
[[nodiscard]] std::string VersionContentHash(std::string_view markdown);

// Whether a stored version's hash fits its Markdown, hashed before or after normalization;
// an empty hash never does.
[[nodiscard]] bool VersionContentIsValid(std::string_view section_markdown,
                                         std::string_view content_hash);

}  // namespace pluvo::service::documents::sections
