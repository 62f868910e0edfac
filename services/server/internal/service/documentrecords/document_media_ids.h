// The media a document's Markdown points at; the rule is the data model's, shared with the
// content store.
//
//   documentrecords::DocumentMediaIDs("![](asset://img%201)\n/api/v1/media-assets/a1/content");
//   // {"a1", "img 1"}
#pragma once

#include "services/server/internal/domain/documents/document_media_ids.h"

namespace pluvo::service::documentrecords {

using domain::documents::DocumentMediaIDs;

}  // namespace pluvo::service::documentrecords
