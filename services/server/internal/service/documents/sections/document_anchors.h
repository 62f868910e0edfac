// Anchor write-back: before a document is stored, every heading gets a canonical
// section-id marker and no canonical id stands twice, in the document or in another
// document of the project. Fresh ids are "section_" and 16 lowercase hex digits.
//
//   std::unordered_set<std::string> others = IDsOfOtherDocuments(project);
//   doc.content = EnsureDocumentAnchors(doc.content, others);
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "packages/markdownblocks/heading_outline.h"

namespace pluvo::service::documents::sections {

// The content with a fresh marker inserted directly above each heading that has no
// canonical marker, and each marker whose id was claimed before (by an earlier marker or
// by ids_in_use) rewritten with a fresh id. Lines inside code fences, and markers with ids
// of other forms, are left alone. Comes back byte for byte when nothing needed a change.
[[nodiscard]] std::string EnsureDocumentAnchors(std::string_view content,
                                                const std::unordered_set<std::string>& ids_in_use);
// The same with the heading outline of content already read (markdownblocks::HeadingOutline);
// ids, when given, receives the id of every marker of the result outside code fences.
[[nodiscard]] std::string EnsureDocumentAnchors(
    std::string_view content, const std::vector<markdownblocks::MarkdownHeading>& outline,
    const std::unordered_set<std::string>& ids_in_use, std::vector<std::string>* ids = nullptr);

// A section id not in taken: 8 bytes of the secure random source in hex or, when that
// fails or is taken, the current time in nanoseconds in base 36; tried until one is free.
[[nodiscard]] std::string NewDocumentSectionID(const std::unordered_set<std::string>& taken);

}  // namespace pluvo::service::documents::sections
