// The resources a project's documents describe: every level-two heading of a character,
// scene, prop or storyboard document is one, with its section id (the marker above it, or
// the legacy id its text gives), its Markdown, the prompt and plain text made from it and
// a short summary. Pure: counts of generated images are the service's to add.
//
//   std::vector<documentrecords::WorkspaceDocumentResourceRecord> resources =
//       WorkspaceDocumentResourceRecordsFromDocuments(documentrecords::RegularWorkspaceDocuments(docs));
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/service/documentrecords/document_resources.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documents {

// In document order, then heading order; documents of other categories give none.
[[nodiscard]] std::vector<documentrecords::WorkspaceDocumentResourceRecord>
WorkspaceDocumentResourceRecordsFromDocuments(
    const std::vector<documentrecords::WorkspaceDocument>& documents);

// One page of a list of total items.
struct PageRange {
  int64_t start = 0;
  int64_t end = 0;
  std::optional<int64_t> next_offset;  // none on the last page
};

// A limit of 0 means 50; a negative offset or a limit outside 1..100 fails with
// "invalid_pagination: limit must be 1..100".
[[nodiscard]] Result<PageRange> PageBounds(int64_t offset, int64_t limit, int64_t total);

}  // namespace pluvo::service::documents
