// The routes of the asset-catalog group that talk to the library without its view check:
// content and cover, the capability probe, folder deletion and a project's unlink.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/asset_catalog.h"
#include "services/server/internal/http/assets/catalog_body.h"
#include "services/server/internal/http/assets/catalog_error.h"
#include "services/server/internal/http/assets/file_answer.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/http/response/user_content.h"

namespace pluvo::http::assets {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

struct CapabilitiesAnswer {
  bool upload_enabled = false;
  bool edit_enabled = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("uploadEnabled", &CapabilitiesAnswer::upload_enabled),
                      json::Field("editEnabled", &CapabilitiesAnswer::edit_enabled));
};

struct DeletedAnswer {
  bool deleted = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("deleted", &DeletedAnswer::deleted));
};

struct RemovedAnswer {
  bool removed = true;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("removed", &RemovedAnswer::removed));
};

// Text and binary content is always a download. Other kinds show inline only when their
// type is one a browser renders without running anything (an SVG image would run its
// script under the server's origin if a browser navigated to it).
bool ContentInline(const domain::CatalogRecord& record) {
  if (record.kind == "text" || record.kind == "binary") return false;
  return response::SafeInlineMediaType(record.mime_type);
}

std::string ContentDisposition(const domain::CatalogRecord& record, bool cover) {
  if (cover) return "inline";
  return response::ContentDispositionWithFilename(ContentInline(record) ? "inline" : "attachment",
                                                  record.filename);
}

}  // namespace

void AssetCatalog::LibraryContent(Request& req, ResponseWriter& w) const {
  LibraryFile(req, w, /*cover=*/false);
}

void AssetCatalog::LibraryCover(Request& req, ResponseWriter& w) const {
  LibraryFile(req, w, /*cover=*/true);
}

void AssetCatalog::LibraryFile(Request& req, ResponseWriter& w, bool cover) const {
  if (!services_.library) return response::Error(req, w, 503, kLibraryUnavailableMessage);
  const service::assetcatalog::Library& library = *services_.library;
  const std::string project_id = CatalogProjectID(req);
  const std::string asset_id = req.Param("id");
  Result<domain::CatalogRecord> record = library.Read(req.Context(), project_id, asset_id);
  if (!record.ok()) return CatalogError(req, w, record.error());
  const std::string content_type = cover ? "image/jpeg" : record->mime_type;
  const std::string disposition = ContentDisposition(*record, cover);

  Result<std::string> address =
      library.AccessURL(req.Context(), project_id, asset_id, cover, content_type, disposition);
  if (!address.ok()) return CatalogError(req, w, address.error());
  if (!address->empty()) {
    // The bytes come from the object store; the signed address must not outlive the answer.
    w.Header().Set("Cache-Control", "private, no-store");
    w.Header().Set("Location", *address);
    w.WriteHeader(307);
    return;
  }

  Result<service::assetcatalog::LibraryFileLease> lease =
      library.AcquireFile(req.Context(), project_id, asset_id, cover);
  if (!lease.ok()) return CatalogError(req, w, lease.error());
  // Released however the answer ends, a client that went away included.
  OnExit release([&held = *lease] { held.Release(); });
  // Opened before it is looked at, so what is checked is what is sent; non-blocking, so a
  // FIFO in its place cannot hold the request.
  UniqueFd fd(::open(lease->Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return CatalogError(req, w, SysError("open", lease->Path(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return CatalogError(req, w, SysError("fstat", lease->Path(), errno));
  }
  if (!S_ISREG(st.st_mode)) return CatalogError(req, w, domain::ErrCatalogRecordNotFound);

  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox; default-src 'none'");
  // A cover belongs to one asset for good; content is checked again on every use.
  w.Header().Set("Cache-Control",
                 cover ? "private, max-age=31536000, immutable" : "private, no-cache");
  w.Header().Set("Content-Type", content_type);
  if (!cover) w.Header().Set("Content-Disposition", disposition);
  if (!domain::AccountID(req.Context()).empty())
    w.Header().Set("Cache-Control", "private, no-store");

  ServeOpenFile(req, w, fd.get(), st, content_type);
}

void AssetCatalog::Capabilities(Request& req, ResponseWriter& w) const {
  CapabilitiesAnswer answer;
  if (services_.library) {
    Result<bool> allowed = services_.library->CanUpload(req.Context(), CatalogProjectID(req));
    if (!allowed.ok() && !Is(allowed.error(), domain::ErrLegacyProjectReadOnly)) {
      return CatalogError(req, w, allowed.error());
    }
    answer.upload_enabled = answer.edit_enabled = allowed.ok() && *allowed;
  }
  response::OK(req, w, answer);
}

void AssetCatalog::DeleteLibraryFolder(Request& req, ResponseWriter& w) const {
  Result<RevisionBody> body = BindCatalogBody<RevisionBody>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  if (!services_.library) return CatalogError(req, w, domain::ErrAssetLibraryReadOnly);
  if (Error err = services_.library->DeleteFolder(req.Context(), CatalogProjectID(req),
                                                  req.Param("id"), body->expected_revision)) {
    return CatalogError(req, w, err);
  }
  response::OK(req, w, DeletedAnswer{});
}

void AssetCatalog::RemoveLibraryProject(Request& req, ResponseWriter& w) const {
  if (!services_.library) return CatalogError(req, w, domain::ErrAssetLibraryReadOnly);
  // The project comes from the path; the query's projectId is not this route's.
  if (Error err = services_.library->SetProjects(req.Context(), "", req.Param("projectId"),
                                                 {req.Param("id")}, /*remove=*/true)) {
    return CatalogError(req, w, err);
  }
  response::OK(req, w, RemovedAnswer{});
}

}  // namespace pluvo::http::assets
