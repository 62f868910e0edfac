/*
 * Serves the asset library's routes: each handler decodes and checks its input, calls a service,
 * and writes either the value in the response envelope or a mapped error. The usual path runs
 * through LibraryRun, which picks between the library and a refusal, and then Answer, which writes
 * the library's result. Use, Analysis and CopyToProject test services_ themselves, while Move,
 * Relink and Operation give a fixed refusal. Handlers are const and keep nothing between requests;
 * services_ is the only state they share. A handler must return once it has answered, so that one
 * request gets one answer.
 */
#include "services/server/internal/http/assets/asset_catalog.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/assets/catalog_body.h"
#include "services/server/internal/http/assets/catalog_error.h"
#include "services/server/internal/http/assets/catalog_query.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/request/path_fields.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::assets {
namespace {

namespace assetcatalog = service::assetcatalog;
using httpserver::Request;
using httpserver::ResponseWriter;

// Decoded only so that a malformed move is told so; Move uses none of the values afterwards.
struct MoveBody {
  std::string operation_id;
  int64_t expected_revision = 0;
  std::string folder_id;

  // The quoted names are the keys clients send, so renaming a member leaves the wire format alone
  // while changing a string breaks callers.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("operationId", &MoveBody::operation_id),
                      json::Field("expectedRevision", &MoveBody::expected_revision),
                      json::Field("folderId", &MoveBody::folder_id));
};

// role is read only to be refused: CopyToProject answers read-only for any value but the empty
// one.
struct CopyToProjectBody {
  std::string project_id;
  std::string operation_id;
  std::string role;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("projectId", &CopyToProjectBody::project_id),
                      json::Field("operationId", &CopyToProjectBody::operation_id),
                      json::Field("role", &CopyToProjectBody::role));
};

struct ReopenBody {
  std::string directory;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("directory", &ReopenBody::directory));
};

// The value of a library call answered, or its error mapped.
template <typename T>
void Answer(Request& req, ResponseWriter& w, const Result<T>& result) {
  // Returning here keeps *result from being read when the Result holds an error instead of a
  // value.
  if (!result.ok()) return CatalogError(req, w, result.error());
  response::OK(req, w, *result);
}

// The one refusal for writes that nothing here can carry out; it reaches the client as status 503.
void ReadOnly(Request& req, ResponseWriter& w) {
  CatalogError(req, w, domain::ErrAssetLibraryReadOnly);
}

std::string AssetID(const Request& req) { return req.Param("id"); }

}  // namespace

// Copies of the returned group share one library and one media service, because the struct holds
// them by shared_ptr.
AssetCatalog NewAssetCatalog(AssetCatalogServices services) {
  return AssetCatalog(std::move(services));
}

std::string CatalogProjectID(const Request& req) { return request::QueryProjectID(req); }

// Three outcomes are possible: a failed Supports check answers its own error, a supported view
// runs call, and a null library or an unsupported view falls through to the refusal for the
// access.
void AssetCatalog::LibraryRun(
    Request& req, ResponseWriter& w, Access access,
    const std::function<void(const assetcatalog::Library&, const std::string&)>& call) const {
  const std::string project_id = CatalogProjectID(req);
  if (services_.library) {
    Result<bool> supported = services_.library->Supports(req.Context(), project_id);
    if (!supported.ok()) return CatalogError(req, w, supported.error());
    // call runs before this method returns, which is why handlers may capture their own locals by
    // reference. Storing it for later would leave those references dangling.
    if (*supported) return call(*services_.library, project_id);
  }
  // The older file catalogs are never opened from here.
  if (access == Access::kWrite) return ReadOnly(req, w);
  // The same missing library thus gives two statuses: listing assets answers 404, while creating a
  // folder answers 503.
  CatalogError(req, w, domain::ErrCatalogRecordNotFound);
}

void AssetCatalog::ReopenProject(Request& req, ResponseWriter& w) const {
  Result<ReopenBody> body = BindCatalogBody<ReopenBody>(req);
  // The ok() test must come first, since body->directory exists only in a good Result. Trimming
  // serves this test alone: a directory of two spaces is refused, but any other value goes on
  // exactly as sent.
  if (!body.ok() || strings::TrimSpace(body->directory).empty()) {
    return CatalogError(req, w, domain::ErrInvalidCatalogData);
  }
  if (Error bad = request::RefuseControlBytesInPaths({{"directory", body->directory}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  // Calling an empty std::function throws, so an absent reopen service has to be answered before
  // the call below.
  if (!services_.reopen) return ReadOnly(req, w);
  Answer(req, w, services_.reopen(req.Context(), body->directory));
}

// The query is checked before the library is looked at, so a bad filter answers 400 even when
// there is no library.
void AssetCatalog::List(Request& req, ResponseWriter& w) const {
  Result<assetcatalog::QueryRequest> query = CatalogQuery(req);
  if (!query.ok()) return CatalogError(req, w, query.error());
  LibraryRun(req, w, Access::kRead,
             [&](const assetcatalog::Library& library, const std::string& id) {
               // Inside these callbacks id is the project id that LibraryRun read from the query,
               // not the asset id from the path.
               Answer(req, w, library.Query(req.Context(), id, *query));
             });
}

// Works as List does, but narrows the query to the kinds the request names.
void AssetCatalog::Selectable(Request& req, ResponseWriter& w) const {
  Result<assetcatalog::QueryRequest> query = CatalogQuery(req);
  if (!query.ok()) return CatalogError(req, w, query.error());
  Result<domain::CatalogSelection> selection = KindSelection(req);
  if (!selection.ok()) return CatalogError(req, w, selection.error());
  // The selection must be in place before LibraryRun, because the callback passes *query to the
  // library as it stands at that moment.
  query->selection = std::move(*selection);
  LibraryRun(req, w, Access::kRead,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.Query(req.Context(), id, *query));
             });
}

void AssetCatalog::Entries(Request& req, ResponseWriter& w) const {
  if (Error bad = request::RefuseControlBytesInPaths({{"root", req.Query("root")}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  Result<assetcatalog::QueryRequest> query = CatalogQuery(req);
  if (!query.ok()) return CatalogError(req, w, query.error());
  // Moves the parsed query into the request, so query is spent from here on and the callback has
  // to use request.
  assetcatalog::EntriesRequest request{.query = std::move(*query),
                                       .root = req.Query("root"),
                                       .folder_matches = CommaList(req.Query("folderMatches"))};
  LibraryRun(req, w, Access::kRead,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.Entries(req.Context(), id, request));
             });
}

// The order of checks decides the answer: a missing asset_use service is reported before the body
// is decoded, and a bad body before any refusal about its target.
void AssetCatalog::Use(Request& req, ResponseWriter& w) const {
  if (!services_.asset_use) return response::Error(req, w, 503, kAssetUseUnavailableMessage);
  Result<assetcatalog::assetuse::Request> body =
      BindCatalogBody<assetcatalog::assetuse::Request>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  // With a signed-in account a document target answers 404 and its own message. Without an account
  // the same body passes this test and gets the read-only 503 below.
  if (!domain::AccountID(req.Context()).empty() && body->target) {
    return response::Error(req, w, 404, kDocumentMediaClosedMessage);
  }
  if (!services_.library || body->target) return ReadOnly(req, w);
  // All ids go to the library in one call, with remove=false to link them. An error answers for
  // the whole request, without a list of items.
  if (Error err = services_.library->SetProjects(req.Context(), body->source_project_id,
                                                 body->project_id, body->asset_ids,
                                                 /*remove=*/false)) {
    return CatalogError(req, w, err);
  }
  assetcatalog::assetuse::Result result;
  // One item per requested id, in request order. source_id and asset_id are the same because the
  // library's own asset is linked, and added is always false.
  for (const std::string& id : body->asset_ids) {
    result.items.push_back({.source_id = id, .asset_id = id, .added = false});
  }
  response::OK(req, w, result);
}

// The project id and the asset id are both strings and sit side by side in this call, so swapping
// them would still compile.
void AssetCatalog::Detail(Request& req, ResponseWriter& w) const {
  LibraryRun(req, w, Access::kRead,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.Detail(req.Context(), id, AssetID(req)));
             });
}

// Bypasses LibraryRun, so the view is not put to Supports; instead IsManaged must accept the
// asset. A missing library and an unmanaged asset give the same 404.
void AssetCatalog::Analysis(Request& req, ResponseWriter& w) const {
  if (!services_.library) return CatalogError(req, w, domain::ErrCatalogRecordNotFound);
  const std::string asset_id = AssetID(req);
  Result<bool> managed = services_.library->IsManaged(req.Context(), asset_id);
  if (!managed.ok()) return CatalogError(req, w, managed.error());
  if (!*managed) return CatalogError(req, w, domain::ErrCatalogRecordNotFound);
  Result<assetcatalog::AssetAnalysis> facts =
      services_.library->Analysis(req.Context(), CatalogProjectID(req), asset_id);
  if (!facts.ok()) return CatalogError(req, w, facts.error());
  // Copied field by field, so a field added to AssetAnalysis does not reach clients until it is
  // named here too.
  response::OK(req, w,
               domain::CatalogMediaInfo{.width = facts->width,
                                        .height = facts->height,
                                        .duration_seconds = facts->duration_seconds,
                                        .palette_color = facts->palette_color,
                                        .palette_version = facts->palette_version,
                                        .metadata_status = facts->metadata_status});
}

// Stricter than the other edits: an undeclared field or a second JSON value after the body is
// refused. Any decoding failure becomes the same invalid-data error, whatever the decoder
// reported.
void AssetCatalog::Update(Request& req, ResponseWriter& w) const {
  Result<assetcatalog::UpdateRequest> body =
      request::DecodeCompleteJSON<assetcatalog::UpdateRequest>(req);
  if (!body.ok()) return CatalogError(req, w, domain::ErrInvalidCatalogData);
  LibraryRun(req, w, Access::kWrite,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.Update(req.Context(), id, AssetID(req), *body));
             });
}

// Shared by Trash and Restore, which differ only in the flag, so both follow the same body and
// revision rules.
void AssetCatalog::SetTrashed(Request& req, ResponseWriter& w, bool trashed) const {
  // The operation id is read but not passed on: the expected revision makes a repeat fail.
  Result<RevisionBody> body = BindCatalogBody<RevisionBody>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  LibraryRun(
      req, w, Access::kWrite, [&](const assetcatalog::Library& library, const std::string& id) {
        // expected_revision must match the stored one: sending 99 for a freshly imported asset
        // answers 409.
        Answer(
            req, w,
            library.SetTrashed(req.Context(), id, AssetID(req), body->expected_revision, trashed));
      });
}

void AssetCatalog::Trash(Request& req, ResponseWriter& w) const { SetTrashed(req, w, true); }

void AssetCatalog::Restore(Request& req, ResponseWriter& w) const { SetTrashed(req, w, false); }

void AssetCatalog::Move(Request& req, ResponseWriter& w) const {
  // The library moves assets with an edit of their folder; this older route only refuses,
  // after the body, so that a malformed request still learns so.
  Result<MoveBody> body = BindCatalogBody<MoveBody>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  ReadOnly(req, w);
}

// Refuses without reading the body, so unlike Move even a malformed request gets the read-only
// answer.
void AssetCatalog::Relink(Request& req, ResponseWriter& w) const { ReadOnly(req, w); }

void AssetCatalog::CopyToProject(Request& req, ResponseWriter& w) const {
  Result<CopyToProjectBody> body = BindCatalogBody<CopyToProjectBody>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  // Both ids are checked before the services and the role, so an empty operation id answers 400
  // even where the copy would be refused anyway.
  if (!domain::ValidCatalogID(body->project_id) || !domain::ValidCatalogID(body->operation_id)) {
    return CatalogError(req, w, domain::ErrInvalidCatalogData);
  }
  // The library is needed only to be present here; the copy itself is made by the media service.
  if (!services_.library || !services_.media || !body->role.empty()) return ReadOnly(req, w);
  Answer(req, w,
         services_.media->EnsureProjectLocalAsset(req.Context(), body->project_id, AssetID(req),
                                                  {.operation_id = body->operation_id}));
}

void AssetCatalog::Folders(Request& req, ResponseWriter& w) const {
  // root is the one parameter treated as a path, so it alone is checked for control bytes; the
  // others go on as sent.
  if (Error bad = request::RefuseControlBytesInPaths({{"root", req.Query("root")}})) {
    return response::ErrorFromStatus(req, w, 400, bad);
  }
  assetcatalog::FolderQuery query{.visible_folder_id = req.Query("visibleFolderId"),
                                  .search = req.Query("q"),
                                  .parent_id = req.Query("parentId"),
                                  .root = req.Query("root"),
                                  .cursor = req.Query("cursor")};
  LibraryRun(req, w, Access::kRead,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.Folders(req.Context(), id, query));
             });
}

void AssetCatalog::Layout(Request& req, ResponseWriter& w) const {
  LibraryRun(req, w, Access::kRead,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.Layout(req.Context(), id));
             });
}

void AssetCatalog::CreateFolder(Request& req, ResponseWriter& w) const {
  Result<assetcatalog::CreateFolderRequest> body =
      BindCatalogBody<assetcatalog::CreateFolderRequest>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  LibraryRun(req, w, Access::kWrite,
             [&](const assetcatalog::Library& library, const std::string& id) {
               Answer(req, w, library.CreateFolder(req.Context(), id, *body));
             });
}

void AssetCatalog::RenameFolder(Request& req, ResponseWriter& w) const {
  Result<assetcatalog::RenameFolderRequest> body =
      BindCatalogBody<assetcatalog::RenameFolderRequest>(req);
  if (!body.ok()) return CatalogError(req, w, body.error());
  LibraryRun(req, w, Access::kWrite,
             [&](const assetcatalog::Library& library, const std::string& id) {
               // Two ids meet here: id is the project's, while the path parameter, also called id,
               // names the folder.
               Answer(req, w, library.RenameFolder(req.Context(), id, req.Param("id"), *body));
             });
}

void AssetCatalog::Operation(Request& req, ResponseWriter& w) const {
  // Library writes finish within their request; no operation outlives it to be looked up.
  CatalogError(req, w, domain::ErrCatalogRecordNotFound);
}

}  // namespace pluvo::http::assets
