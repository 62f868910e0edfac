// POST /asset-catalog/imports: one multipart file stored as a new library asset.
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/strings.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/storage_full.h"
#include "services/server/internal/http/assets/asset_catalog.h"
#include "services/server/internal/http/assets/catalog_error.h"
#include "services/server/internal/http/assets/multipart_form.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"

namespace pluvo::http::assets {
namespace {

// The part's own type, else the one registered for its file name's extension.
std::string PartMIMEType(const MultipartFile& file) {
  if (!file.content_type.empty()) return file.content_type;
  const std::string& name = file.filename;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    std::string type = service::assetcatalog::TypeByExtension(strings::ToLower(name.substr(dot)));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

}  // namespace

void AssetCatalog::Import(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  if (!services_.library) return CatalogError(req, w, domain::ErrAssetLibraryReadOnly);
  const std::string project_id = CatalogProjectID(req);
  Result<bool> allowed = services_.library->CanUpload(req.Context(), project_id);
  if (!allowed.ok()) return CatalogError(req, w, allowed.error());
  if (!*allowed) return CatalogError(req, w, domain::ErrAssetLibraryReadOnly);

  req.SetBodyLimit(kMaxImportBodyBytes);
  // The file part goes straight into the library's spool, hashed on the way, so that its
  // bytes are written once; no thread waits while the client sends.
  Result<std::unique_ptr<service::assetcatalog::UploadSpool>> made =
      services_.library->NewUploadSpool();
  if (!made.ok()) return CatalogError(req, w, made.error());
  std::shared_ptr<service::assetcatalog::UploadSpool> spool = std::move(*made);
  // One byte beyond the library's limit is kept, so the library itself would refuse it too.
  ReceiveMultipartForm(
      req, w,
      {.file_field = "file",
       .max_file_bytes = service::assetcatalog::kMaxUploadBytes + 1,
       .file_sink = [spool](std::string_view bytes) { return spool->Write(bytes); }},
      "",
      [library = services_.library, spool, project_id](
          Result<MultipartForm> form, httpserver::Request& req, httpserver::ResponseWriter& w) {
        // A spool that could not store the bytes ended the form: the server's fault.
        if (!form.ok() && domain::IsStorageFull(form.error())) {
          return CatalogError(req, w, form.error());
        }
        if (!form.ok() || !form->file) return CatalogError(req, w, domain::ErrInvalidCatalogData);
        MultipartFile& file = *form->file;
        if (file.size > service::assetcatalog::kMaxUploadBytes) {
          return response::Error(req, w, 413, kFileTooLargeMessage);
        }
        service::assetcatalog::ImportRequest request{
            .operation_id = form->Value("operationId"),
            .filename = file.filename,
            .mime_type = PartMIMEType(file),
            .folder_id = form->Value("folderId"),
            .role = form->Value("role"),
            .origins = {domain::CatalogOrigin{.source = "upload"}},
        };
        Result<domain::CatalogRecord> record =
            library->UploadSpooled(req.Context(), project_id, *spool, request);
        if (!record.ok()) return CatalogError(req, w, record.error());
        response::OK(req, w, *record);
      });
}

}  // namespace pluvo::http::assets
