// Mention links, "@[label](mention://<document>/<section>)", and the one edit the studio
// offers on them: ticking or unticking a resource for a level-two section. Ordinary
// documents keep a section's references on one "引用资源： " line under its heading;
// storyboard groups keep one normalised "本组资源：" line of "name：@link" entries sorted by
// resource kind, and inline links of a ticked resource in the group's body become plain
// text. Pure text functions.
//
//   PLUVO_ASSIGN_OR_RETURN(MentionEdit edit,
//                          UpdateMention(doc.content, doc.id, "section_a", reference,
//                                        /*selected=*/true, doc.category, categories));
//   if (edit.changed) Store(edit.content);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "services/server/internal/service/documentrecords/document_requests.h"

namespace pluvo::service::documents::sections {

// "\" "[" "]" escaped with a backslash, backslashes first.
[[nodiscard]] std::string EscapeWorkspaceMentionLabel(std::string_view label);

// "mention://" and the document id as a URL path segment, then "/" and the block id the
// same way when there is one. Ids are used as given.
[[nodiscard]] std::string WorkspaceSectionMentionHref(std::string_view document_id,
                                                      std::string_view block_id);
// "@[" escaped title "](" href ")".
[[nodiscard]] std::string WorkspaceSectionMentionMarkdown(std::string_view document_id,
                                                          std::string_view block_id,
                                                          std::string_view title);

// The trimmed document id, a zero byte and the trimmed block id: labels, titles and
// categories are not part of what a link points at.
[[nodiscard]] std::string WorkspaceSectionMentionReferenceKey(std::string_view document_id,
                                                              std::string_view block_id);
// The key of a written link from its angle-bracketed or bare href; "" for a link that is
// not a mention link. A part with a malformed percent escape reads as empty.
[[nodiscard]] std::string WorkspaceSectionMentionReferenceKeyFromHref(
    std::string_view bracketed_href, std::string_view bare_href);

struct MentionEdit {
  std::string content;
  bool changed = false;
};

// Ticks (selected) or unticks the reference in the level-two section section_id (canonical
// or legacy) of the document. categories_by_document_id maps each document id of the
// project to its stored category and orders storyboard entries. A section addressed by a
// legacy id gets a canonical marker when the edit changes the text. Fails with "文档
// section 不存在：<id>" for an unknown section and, in a storyboard, for a resource line
// that cannot be rewritten safely; the content is then not touched.
[[nodiscard]] Result<MentionEdit> UpdateMention(
    std::string_view content, std::string_view document_id, std::string_view section_id,
    const documentrecords::WorkspaceSectionMentionReference& reference, bool selected,
    std::string_view document_category,
    const std::map<std::string, std::string, std::less<>>& categories_by_document_id);

}  // namespace pluvo::service::documents::sections
