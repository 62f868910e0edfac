/*
 * Gives plug-in tools access to stored connections and to the files of the asset catalog. A
 * connection call runs a supplied function and turns its typed result into JSON. Staging resolves
 * the catalog, finds the record in a snapshot, opens its file through a confined root and copies
 * it to the target through descriptors. Imports end in an error on every path.
 */
#include "services/server/internal/app/plugin_tool_host.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/catalogfiles/action_path.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"

namespace pluvo::app {
namespace {

namespace connectionstore = service::providerconnection::connectionstore;
namespace legacy = service::assetcatalog::legacy;

// Built once on first use and shared, so both size checks in CopyStagedFile return the same error
// value.
const Error& ErrAssetTooLarge() {
  static const Error err = Sentinel("asset exceeds size limit", ErrorKind::kInvalidInput);
  return err;
}

// Copies the opened catalog file to target, which must not exist yet, when it is a regular
// file of at most max_bytes bytes, also while it is being copied.
Error CopyStagedFile(const Context& ctx, const UniqueFd& source, std::string_view target,
                     int64_t max_bytes) {
  struct stat info {};
  // Asks the open descriptor, not a path, so the checks apply to the very file that is copied even
  // if its name is reused meanwhile.
  if (::fstat(source.get(), &info) != 0) return SysError("stat", "", errno);
  if (!S_ISREG(info.st_mode) || info.st_size > max_bytes) return ErrAssetTooLarge();
  const std::string path(target);
  // The kernel refuses an existing target, a link included, in the same step that creates the
  // file, which a separate check beforehand could not promise. Mode 0600 leaves access to the
  // owner alone.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return SysError("create", path, errno);
  // One byte over the budget is read, so that a file that grew shows as too large.
  Result<int64_t> copied =
      service::plugintoolhost::CopyWithin(ctx, source.get(), out.get(), max_bytes + 1);
  // The close runs whatever the copy gave, but its failure is reported only after a good copy, so
  // that it does not hide the earlier error.
  if (out.Close() != 0 && copied.ok()) return SysError("close", path, errno);
  if (!copied.ok()) return copied.error();
  // With max_bytes 100, up to 101 bytes may be copied: a count of 101 is refused here, and 100
  // passes.
  if (*copied > max_bytes) return ErrAssetTooLarge();
  // A context cancelled by the end of the copy still makes the call fail, even though the bytes
  // are written.
  return ctx.Err();
}

}  // namespace

Result<json::Raw> AdapterConnectionStore::Call(
    const Context& ctx, std::string_view operation,
    const modelplugins::pluginapi::ConnectionStoreRequest& request) {
  PLUVO_ASSIGN_OR_RETURN(connectionstore::StoreResult out, call_(ctx, operation, request));
  // The result holds either a list of connections or a single one; the right alternative must be
  // picked before encoding, as std::get throws on the wrong one.
  Result<std::string> text =
      std::holds_alternative<std::vector<connectionstore::StoredConnection>>(out)
          ? json::MarshalChecked(std::get<std::vector<connectionstore::StoredConnection>>(out))
          : json::MarshalChecked(std::get<connectionstore::StoredConnection>(out));
  if (!text.ok()) return text.error();
  return json::Raw(std::move(text).value());
}

// A missing lookup function and a lookup that yields null both become the not found error, so on
// success the callers can use the pointer unchecked.
Result<std::shared_ptr<legacy::Service>> PluginAssetHost::Catalog(
    const Context& ctx, std::string_view project_id) const {
  if (!catalog_) return domain::ErrCatalogRecordNotFound;
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<legacy::Service> catalog, catalog_(ctx, project_id));
  if (!catalog) return domain::ErrCatalogRecordNotFound;
  return catalog;
}

Result<std::string> PluginAssetHost::Import(const Context& ctx, std::string_view project_id,
                                            std::string_view, std::string_view, std::string_view,
                                            std::string_view, std::string_view, int64_t) {
  // Resolved first so that a project without a catalog answers not found, not read-only.
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<legacy::Service> catalog, Catalog(ctx, project_id));
  // The file catalog takes no new asset: its own write answers why.
  (void)catalog;
  return domain::ErrAssetLibraryReadOnly;
}

Error PluginAssetHost::Stage(const Context& ctx, std::string_view project_id,
                             std::string_view scope, std::string_view asset_id,
                             std::string_view kind, std::string_view target_path,
                             int64_t max_bytes) {
  std::string project(project_id);
  // Global scope drops the project id, so the catalog is looked up with an empty one. A project
  // scope without an id is refused, because it would otherwise make that same lookup and read
  // global assets.
  if (scope == "global") {
    project.clear();
  } else if (scope == "project" && project.empty()) {
    return Error("project asset scope is unavailable", ErrorKind::kInvalidInput);
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<legacy::Service> catalog, Catalog(ctx, project));
  // The search and the copy both happen inside the callback, because the record pointer refers
  // into the snapshot and the files are reached through the root handed in with it.
  return catalog->WithSnapshot(
      ctx, [&](const ConfinedRoot& files, const legacy::metadata::Snapshot& snapshot) -> Error {
        const domain::CatalogRecord* record = nullptr;
        for (const domain::CatalogRecord& candidate : snapshot.records) {
          // The first record with the id wins; a later duplicate is not looked at, even if the
          // first then fails the checks below.
          if (candidate.id == asset_id) {
            record = &candidate;
            break;
          }
        }
        if (record == nullptr) return domain::ErrCatalogRecordNotFound;
        // The test for a location also guards the reads through it just below.
        if (record->kind != kind || record->status != "ready" || !record->location) {
          return Error("asset must be a ready local file of the requested kind",
                       ErrorKind::kInvalidInput);
        }
        PLUVO_ASSIGN_OR_RETURN(
            std::string path,
            service::catalogfiles::ActionPath(record->location->root, record->location->path));
        // The confined root never follows a link, so a record whose file was replaced by
        // one cannot hand out what it points at.
        PLUVO_ASSIGN_OR_RETURN(UniqueFd source, files.OpenRead(path));
        return CopyStagedFile(ctx, source, target_path, max_bytes);
      });
}

}  // namespace pluvo::app
