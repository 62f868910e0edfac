// Library edits: renames and moves of assets, trash and restore, project links and the
// virtual folder writes. Each is one transaction at the revision the caller saw.
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/assetcatalog/library.h"

namespace pluvo::service::assetcatalog {
namespace {

// Counted in bytes, not characters: 170 characters of three bytes each make 510 and pass, 171 make
// 513 and are refused.
constexpr size_t kMaxNameBytes = 512;
// The limit for one SetProjects call: 200 ids pass, 201 are refused before anything is written.
constexpr size_t kMaxProjectLinks = 200;

// Names given to assets and folders: exactly as typed (no surrounding white space), no
// path separators or line breaks.
bool ValidLibraryName(std::string_view name) {
  // The explicit length 5 is needed because the set contains a NUL, at which a plain literal would
  // end after the two slashes. Comparing with the trimmed text refuses " a" but accepts "a b".
  return !name.empty() && strings::TrimSpace(name) == name && name != "." && name != ".." &&
         name.size() <= kMaxNameBytes &&
         name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

// A write that lost a serialization race is a conflict to the caller, who reloads.
Error ConflictIfRetryable(Error err) {
  // A call that succeeded passes through unchanged, so callers can wrap the repository call
  // directly.
  if (err && repository::IsRetryableTransactionError(err)) return domain::ErrCatalogConflict;
  return err;
}

// Project folders are kept under the project's own scope, while RequireWritable yields the library
// scope. The folder writes below therefore hand the repository both.
domain::CatalogScope ProjectFolderScope(std::string_view project_id) {
  return {std::string(domain::kCatalogScopeProject), std::string(project_id)};
}

// The folder write answers a folder it did not find with the revision conflict; to a
// signed-in account a folder outside its own scope (another account's, or none at all) is
// missing, and says so without telling which.
Error MissingFolderForAccount(const Library& bound, const Context& ctx,
                              const domain::CatalogScope& folder_scope, std::string_view folder_id,
                              Error err) {
  // Expects an error that has been through ConflictIfRetryable. Success, other errors and calls
  // without an account come back as they are.
  if (bound.account_id().empty() || !Is(err, domain::ErrCatalogConflict)) return err;
  // This lookup runs after the failed write has returned. Only a clear not found changes the
  // answer; if the lookup fails in another way, or the folder is there, the caller still gets the
  // conflict.
  Result<domain::CatalogFolder> found = bound.repo().LibraryFolder(ctx, folder_scope, folder_id);
  if (!found.ok() && Is(found.error(), domain::ErrCatalogRecordNotFound)) {
    return domain::ErrCatalogRecordNotFound;
  }
  return err;
}

}  // namespace

// The common last step of Update and SetTrashed, to be called on a library already bound to the
// context. The repository gets the revision the caller saw along with a record one higher: an edit
// of revision 4 passes 4 as expected and stores 5.
Result<domain::CatalogRecord> Library::SaveEdited(const Context& ctx, std::string_view project_id,
                                                  int64_t expected_revision,
                                                  domain::CatalogRecord record) const {
  record.revision += 1;
  record.updated_at = domain::StringFromTime(Time::Now());
  // Validation comes after the new revision and time are set, so it judges the record exactly as
  // it will be stored.
  PLUVO_TRY(record.Validate());
  // Copied now because the record is moved into the save and its id is needed for the read that
  // follows.
  const std::string id = record.id;
  PLUVO_TRY(ConflictIfRetryable(
      repo_.SaveLibraryRecord(ctx, project_id, expected_revision, std::move(record))));
  return ReadBound(ctx, project_id, id);
}

Result<domain::CatalogRecord> Library::Update(const Context& ctx, std::string_view project_id,
                                              std::string_view asset_id,
                                              const UpdateRequest& request) const {
  // An optional that is set counts even if it holds an empty string, so a request with an empty
  // folder_id is still an edit.
  if (!request.filename && !request.folder_id && !request.reference) {
    return domain::ErrInvalidCatalogData;
  }
  const Library bound = ForContext(ctx);
  // Only the error matters here; the scope is not needed because the reads and the save go by
  // project and asset id.
  PLUVO_TRY(bound.RequireWritable(ctx, project_id).error());
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record,
                         bound.ReadStoredRecord(ctx, project_id, asset_id));
  if (!record.database_managed) return domain::ErrAssetLibraryReadOnly;
  // A missing or negative revision is treated like a stale one. With the record at 5, a request
  // carrying 4 or 0 ends here, before any field is changed.
  if (request.expected_revision <= 0 || request.expected_revision != record.revision) {
    return domain::ErrCatalogConflict;
  }
  // A reference is refused whatever its value, but after the checks above, so an unknown asset or
  // a stale revision is reported first.
  if (request.reference) return domain::ErrInvalidCatalogData;
  if (request.filename) {
    if (!ValidLibraryName(*request.filename)) return domain::ErrInvalidCatalogData;
    record.filename = *request.filename;
  }
  // Unset leaves the asset where it is; an empty string is a value of its own and clears the
  // folder.
  if (request.folder_id) record.folder_id = *request.folder_id;
  return bound.SaveEdited(ctx, project_id, request.expected_revision, std::move(record));
}

Result<domain::CatalogRecord> Library::SetTrashed(const Context& ctx, std::string_view project_id,
                                                  std::string_view asset_id,
                                                  int64_t expected_revision, bool trashed) const {
  const Library bound = ForContext(ctx);
  PLUVO_TRY(bound.RequireWritable(ctx, project_id).error());
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record,
                         bound.ReadStoredRecord(ctx, project_id, asset_id));
  if (!record.database_managed) return domain::ErrAssetLibraryReadOnly;
  if (expected_revision <= 0 || expected_revision != record.revision) {
    return domain::ErrCatalogConflict;
  }
  // Restoring sets ready whatever the status was before. The present status is not compared, so
  // trashing a trashed asset is saved as one more revision.
  record.status =
      std::string(trashed ? domain::kCatalogStatusTrashed : domain::kCatalogStatusReady);
  return bound.SaveEdited(ctx, project_id, expected_revision, std::move(record));
}

// Links assets to project_id, or unlinks them when remove is set. Write access is asked for that
// target project; source_project_id is merely passed on to the repository.
Error Library::SetProjects(const Context& ctx, std::string_view source_project_id,
                           std::string_view project_id, const std::vector<std::string>& asset_ids,
                           bool remove) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.RequireWritable(ctx, project_id));
  if (project_id.empty() || asset_ids.empty() || asset_ids.size() > kMaxProjectLinks) {
    return Errorf("%w: project and assets required", domain::ErrInvalidCatalogData);
  }
  // The whole list is checked before the write, so one malformed id refuses the request and leaves
  // the links untouched.
  for (const std::string& id : asset_ids) {
    if (!domain::ValidCatalogID(id)) return domain::ErrInvalidCatalogData;
  }
  return ConflictIfRetryable(
      bound.repo_.SetLibraryProjects(ctx, scope, source_project_id, project_id, asset_ids, remove));
}

Result<domain::CatalogFolder> Library::CreateFolder(const Context& ctx, std::string_view project_id,
                                                    const CreateFolderRequest& request) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.RequireWritable(ctx, project_id));
  if (!domain::ValidCatalogID(request.operation_id) || !ValidLibraryName(request.name)) {
    return domain::ErrInvalidCatalogData;
  }
  // The id follows from the operation id, so a repeated create finds its own folder.
  std::string seed = request.operation_id;
  // With an account, scope key K, project p1 and operation op-1, the seed becomes K/op-1 here and
  // K/p1/K/op-1 on the next line; with neither account nor project it stays op-1. Changing this
  // form would give repeated creates a different id than before.
  if (!bound.account_id_.empty()) seed = scope.Key() + "/" + seed;
  if (!project_id.empty()) seed = scope.Key() + "/" + std::string(project_id) + "/" + seed;
  // Sixteen bytes of the hash make 32 hex digits, so the id is 39 characters long with its prefix.
  const std::string folder_id = "folder-" + crypto::HexEncode(crypto::Sha256(seed).substr(0, 16));
  const domain::CatalogScope folder_scope =
      project_id.empty() ? scope : ProjectFolderScope(project_id);
  // Revision 0 marks a create; rename and delete insist on a positive one, so they cannot be
  // mistaken for it.
  Result<domain::CatalogFolder> folder =
      bound.repo_.SaveLibraryFolder(ctx, project_id, folder_scope, scope, folder_id, 0,
                                    request.name, request.parent_id, /*remove=*/false);
  if (!folder.ok()) return ConflictIfRetryable(folder.error());
  return folder;
}

Result<domain::CatalogFolder> Library::RenameFolder(const Context& ctx, std::string_view project_id,
                                                    std::string_view folder_id,
                                                    const RenameFolderRequest& request) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.RequireWritable(ctx, project_id));
  // Unlike Update, a revision that is not positive is invalid data here and not a conflict.
  if (!ValidLibraryName(request.name) || request.expected_revision <= 0) {
    return domain::ErrInvalidCatalogData;
  }
  const domain::CatalogScope folder_scope =
      project_id.empty() ? scope : ProjectFolderScope(project_id);
  Result<domain::CatalogFolder> folder = bound.repo_.SaveLibraryFolder(
      ctx, project_id, folder_scope, scope, folder_id, request.expected_revision, request.name,
      request.parent_id, /*remove=*/false);
  if (!folder.ok()) {
    // The retryable error is turned into a conflict first, so an account that lost a race on a
    // vanished folder is also told it is missing.
    return MissingFolderForAccount(bound, ctx, folder_scope, folder_id,
                                   ConflictIfRetryable(folder.error()));
  }
  return folder;
}

Error Library::DeleteFolder(const Context& ctx, std::string_view project_id,
                            std::string_view folder_id, int64_t expected_revision) const {
  const Library bound = ForContext(ctx);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogScope scope, bound.RequireWritable(ctx, project_id));
  if (expected_revision <= 0) return domain::ErrInvalidCatalogData;
  const domain::CatalogScope folder_scope =
      project_id.empty() ? scope : ProjectFolderScope(project_id);
  // Name and parent are left blank since the write removes the folder; what identifies it is the
  // id and the expected revision.
  Error err = bound.repo_
                  .SaveLibraryFolder(ctx, project_id, folder_scope, scope, folder_id,
                                     expected_revision, "", std::nullopt, /*remove=*/true)
                  .error();
  // Reached after a successful delete too, where the empty error passes through both helpers.
  return MissingFolderForAccount(bound, ctx, folder_scope, folder_id,
                                 ConflictIfRetryable(std::move(err)));
}

}  // namespace pluvo::service::assetcatalog
