// Section observation: the registry rows a set of documents gives, one per heading with a
// canonical section marker (with its place in the heading tree, line range and hash) and
// one per marker line that stands above no heading ("detached"). An id seen a second time
// in one observation is "duplicated".
//
//   std::vector<DocumentSectionModel> rows =
//       ObserveWorkspace(project_id, {doc}, doc.updated_at);
//   PLUVO_TRY(contents.Update(ctx, row, expected, hash, rows));
#pragma once

#include <string_view>
#include <vector>

#include "packages/markdownblocks/heading_outline.h"
#include "services/server/internal/repository/documents/models.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documents::sections {

// Documents in the given order (id, category and content are read); observed_at is RFC
// 3339 text, the zero time when unreadable. Pure; never fails.
[[nodiscard]] std::vector<repository::documents::DocumentSectionModel> ObserveWorkspace(
    std::string_view project_id, const std::vector<documentrecords::WorkspaceDocument>& documents,
    std::string_view observed_at);

// The rows of one document whose heading outline was already read from its content
// (markdownblocks::HeadingOutline); as ObserveWorkspace(project_id, {doc}, observed_at).
[[nodiscard]] std::vector<repository::documents::DocumentSectionModel> ObserveDocument(
    std::string_view project_id, const documentrecords::WorkspaceDocument& doc,
    std::vector<markdownblocks::MarkdownHeading> outline, std::string_view observed_at);

}  // namespace pluvo::service::documents::sections
