// The Markdown that generation reads in prompts and documents: mention links
// ("@[label](asset://id)", "@[label](mention://document/block)", the href also in angle
// brackets), image lines, level-two sections with the block ids that name them (a
// section-id marker above the heading, or a hash of the document id, the heading text and
// its occurrence), and the lines a prompt leaves out of a section.
//
//   for (const MentionLink& link : FindMentionLinks(prompt)) { ... link.label ... }
//   auto section = GenerationDocumentSectionByBlockID("section-64a8u", "d1", content);
//   GenerationJSHashBase36("abc");  // "22ci"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pluvo::service::generation::inputs {

// One mention understood: kind "asset", "section" or "document".
struct GenerationMentionReference {
  std::string asset_id;
  std::string block_id;
  std::string document_id;
  std::string kind;
};

// One mention link found in a text; begin and end are byte offsets of the whole link.
struct MentionLink {
  size_t begin = 0;
  size_t end = 0;
  std::string label;  // backslash escapes removed
  std::string href;   // the angle-bracketed or bare href
};

[[nodiscard]] std::vector<MentionLink> FindMentionLinks(std::string_view text);
// The mention an "asset:" or "mention:" href names; nothing for any other href.
[[nodiscard]] std::optional<GenerationMentionReference> GenerationMentionReferenceFromHref(
    std::string_view href);
// The mentions of the text in order, each (kind, document, block, asset) once.
[[nodiscard]] std::vector<GenerationMentionReference> GenerationMentionsFromMarkdown(
    std::string_view text);
// The text with backslash escapes removed.
[[nodiscard]] std::string UnescapeMentionLabel(std::string_view label);

struct MarkdownImageReferences {
  std::vector<std::string> media_asset_ids;
  std::vector<std::string> urls;
};
// The images of the text's image lines: media-library routes as asset ids, other URLs
// (project routes too) as URLs; placeholders of pending images and SVG data left out.
[[nodiscard]] MarkdownImageReferences GenerationImageReferencesFromMarkdown(std::string_view text);

// The section's Markdown, from its heading to before the next level-one or level-two
// heading (and that heading's marker).
[[nodiscard]] std::optional<std::string> GenerationDocumentSectionByBlockID(
    std::string_view block_id, std::string_view document_id, std::string_view content);
// The Markdown of every level-two section, in order.
[[nodiscard]] std::vector<std::string> GenerationDocumentSections(std::string_view document_id,
                                                                  std::string_view content);
// The block id of every level-two heading, in order.
[[nodiscard]] std::vector<std::string> GenerationDocumentSectionBlockIDs(
    std::string_view document_id, std::string_view content);

[[nodiscard]] std::string CreateGenerationDocumentSectionBlockID(std::string_view document_id,
                                                                 int occurrence,
                                                                 std::string_view heading_text);
// The 32-bit string hash of the text's UTF-16 units, unsigned, in base 36.
[[nodiscard]] std::string GenerationJSHashBase36(std::string_view text);
// Whitespace runs collapsed to single blanks, trimmed.
[[nodiscard]] std::string NormalizeGenerationDocumentHeadingText(std::string_view text);

[[nodiscard]] std::string StripGenerationSectionIDCommentLines(std::string_view text);
[[nodiscard]] std::string StripGenerationDocumentImageLines(std::string_view text);

// Percent-decoded as a path segment (kept as it is when that fails), trimmed.
[[nodiscard]] std::string DecodeGenerationURLPart(std::string_view text);

}  // namespace pluvo::service::generation::inputs
