// The records of document export and import: the exported file with its fixed warnings,
// the import request the preview and the import both take, and the preview the client
// confirms by sending its hash back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documents {

struct DocumentExport {
  std::string content;
  std::string title;
  std::string format;
  int64_t version = 0;
  std::vector<std::string> warnings;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("content", &DocumentExport::content),
      json::Field("title", &DocumentExport::title), json::Field("format", &DocumentExport::format),
      json::Field("version", &DocumentExport::version),
      json::Field("warnings", &DocumentExport::warnings));
};

struct DocumentImportRequest {
  std::string filename;
  std::string content;
  std::string operation_id;             // the new identities derive from it
  std::optional<std::string> title;     // replaces the file's, also when empty
  std::optional<std::string> category;  // the same
  std::string preview_hash;             // the confirmed preview's; the import needs it
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("filename", &DocumentImportRequest::filename),
      json::Field("content", &DocumentImportRequest::content),
      json::Field("operationId", &DocumentImportRequest::operation_id),
      json::Field("title", &DocumentImportRequest::title, json::kOmitEmpty),
      json::Field("category", &DocumentImportRequest::category, json::kOmitEmpty),
      json::Field("previewHash", &DocumentImportRequest::preview_hash, json::kOmitEmpty));
};

struct DocumentImportPreview {
  documentrecords::WorkspaceDocument document;
  int64_t sections = 0;
  int64_t references = 0;  // distinct (document, section) pairs the file mentions
  int64_t assets = 0;
  std::vector<std::string> warnings;  // always written, [] when empty
  std::vector<std::string> blockers;  // the same
  std::string preview_hash;           // 64 lowercase hex digits
  bool can_import = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("document", &DocumentImportPreview::document),
                      json::Field("sections", &DocumentImportPreview::sections),
                      json::Field("references", &DocumentImportPreview::references),
                      json::Field("assets", &DocumentImportPreview::assets),
                      json::Field("warnings", &DocumentImportPreview::warnings),
                      json::Field("blockers", &DocumentImportPreview::blockers),
                      json::Field("previewHash", &DocumentImportPreview::preview_hash),
                      json::Field("canImport", &DocumentImportPreview::can_import));
};

// A preview with what the import's creation needs besides: the version of every other
// document the file mentions, as the preparation saw it.
struct PreparedDocumentImport {
  DocumentImportPreview preview;
  std::map<std::string, int64_t> references;
};

}  // namespace pluvo::service::documents
