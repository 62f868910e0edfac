// Operations: the journals that make a project's directory moves crash-safe, and the data
// overlay that an install applies under such a journal. Before the first tree of a project
// moves, a journal state/operations/<id>.json names every directory involved; the project's
// row in the state database is the commit point; whoever finds the journal later finishes
// it, forward when the row shows the change, backward otherwise. A journal that cannot be
// finished stays and is reported, never deleted.
//
//   Operations ops(ws, db);
//   PLUVO_TRY(ops.RecoverAll());                           // at open, before any work
//   PLUVO_ASSIGN_OR_RETURN(auto begun, ops.BeginInstall(id, row));
//   FillTree(begun.tree);
//   PLUVO_TRY(ops.ApplyOverlay(ctx, begun.journal, catalog_dir, overlay_root, data_dir));
//   PLUVO_TRY(db.ReplaceProject(ctx, committed_row));     // the commit
//   PLUVO_TRY(ops.Recover(id));                            // finishes forward
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/result.h"
#include "packages/runtime/store/store.h"
#include "packages/runtime/workspace/workspace.h"

namespace pluvo::runtime::handle {

// Overlay limits: one file, the overlay files of one batch, and the files with the
// previous contents they back up.
inline constexpr int64_t kOverlayFileLimit = 33554432;
inline constexpr int64_t kOverlayBatchLimit = 33554432;
inline constexpr int64_t kOverlayBackupLimit = 67108864;
inline constexpr size_t kOverlayMaxFiles = 4096;

// One data file that an overlay replaced or created.
struct OverlayFile {
  std::string path;  // inside the data directory
  bool original = false;
  int64_t mode = 0;      // permission bits of the original
  std::string old_hash;  // SHA-256 of the original
  std::string new_hash;  // SHA-256 of the overlay content
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("path", &OverlayFile::path), json::Field("original", &OverlayFile::original),
      json::Field("mode", &OverlayFile::mode, json::kOmitEmpty),
      json::Field("oldHash", &OverlayFile::old_hash, json::kOmitEmpty),
      json::Field("newHash", &OverlayFile::new_hash));
};

// The journal of a project's one pending operation.
struct ProjectOperation {
  int version = 1;
  std::string id;
  std::string kind;          // "install" (install, update, attach) or "remove"
  std::string previous;      // the current tree, relative to the runtime root
  std::string candidate;     // install: the new tree
  std::string staged;        // remove: where the tree moved to
  std::string cache_staged;  // remove: where the cache tree moved to, below the cache dir
  bool had_project = false;
  bool had_cache = false;
  bool delete_data = false;
  std::string data_root;  // install: the data directory the overlay changed
  std::vector<OverlayFile> overlay;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &ProjectOperation::version), json::Field("id", &ProjectOperation::id),
      json::Field("kind", &ProjectOperation::kind),
      json::Field("previous", &ProjectOperation::previous, json::kOmitEmpty),
      json::Field("candidate", &ProjectOperation::candidate, json::kOmitEmpty),
      json::Field("staged", &ProjectOperation::staged, json::kOmitEmpty),
      json::Field("cacheStaged", &ProjectOperation::cache_staged, json::kOmitEmpty),
      json::Field("hadProject", &ProjectOperation::had_project, json::kOmitEmpty),
      json::Field("hadCache", &ProjectOperation::had_cache, json::kOmitEmpty),
      json::Field("deleteData", &ProjectOperation::delete_data, json::kOmitEmpty),
      json::Field("dataRoot", &ProjectOperation::data_root, json::kOmitEmpty),
      json::Field("overlay", &ProjectOperation::overlay, json::kOmitEmpty));
};

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string OverlayHash(std::string_view bytes);
// The file's bytes; more than kOverlayFileLimit fail with "overlay file exceeds 33554432 bytes".
Result<std::string> ReadOverlayFile(std::string_view path);
// root joined with a clean relative path, checked to be free of links and to be a regular
// file or nothing.
Result<std::string> OverlayTarget(std::string_view root, std::string_view relative);

// Copies <catalog_dir>/<root>/<target> ("source" or "data") plainly into dest_dir; files
// already there are replaced. An empty catalog_dir or root, or no such subtree, copies
// nothing.
Error ApplyCatalogOverlayTarget(std::string_view catalog_dir, std::string_view overlay_root,
                                std::string_view target, std::string_view dest_dir);
// Writes bytes to path through a ".runtime-overlay-" temporary file of mode 0600.
Error WriteCatalogOverlayFile(const std::string& path, std::string_view bytes);
// A project whose source stays in the user's directory takes no source overlay: fails when
// <root>/source holds anything but directories.
Error RejectExternalCatalogSourceOverlay(std::string_view catalog_dir,
                                         std::string_view overlay_root);

// Puts a staged directory back at its home, or accepts that nothing had moved yet.
Error RestoreRemovedDirectory(std::string_view staged, std::string_view home, bool existed);

class Operations {
 public:
  Operations(const workspace::Workspace& ws, store::Store& db, log::Logger logger = log::Default())
      : ws_(ws), db_(db), logger_(std::move(logger)) {}

  std::string OperationPath(std::string_view id) const;   // the journal
  std::string OperationFiles(std::string_view id) const;  // its backup directory

  // Writes the journal durably.
  Error Save(const ProjectOperation& op) const;

  struct Begun {
    ProjectOperation journal;
    std::string tree;  // the new tree's absolute path, not created yet
  };
  // Finishes a pending journal of the project, then journals an install whose new tree is
  // the project id (no row yet) or ".<id>-upgrade-<random>" (a row exists).
  Result<Begun> BeginInstall(std::string_view id, const std::optional<store::ProjectRecord>& row);

  // Finishes the project's journal, if it has one.
  Error Recover(std::string_view id) const;
  // Finishes every journal of the operations directory, in name order; the first failure
  // ends the walk.
  Error RecoverAll() const;
  Error Finish(const ProjectOperation& op) const;

  // The absolute path of a tree named by a journal: "projects/<name>".
  Result<std::string> ProjectOperationPath(std::string_view relative) const;

  // Applies the "data" subtree of <catalog_dir>/<overlay_root> to data_dir, recording every
  // file in op and its backups before the first data file changes. An empty catalog_dir
  // or root does nothing.
  Error ApplyOverlay(const Context& ctx, ProjectOperation& op, std::string_view catalog_dir,
                     std::string_view overlay_root, std::string_view data_dir) const;
  // Puts back what ApplyOverlay changed, last file first; a file that is neither its old
  // nor its new content stops the restore.
  Error RestoreOverlay(const ProjectOperation& op) const;

  // Called once the overlay is recorded in the journal, before the first data file changes:
  // where tests end an operation or change a file behind its back.
  std::function<Error()> on_overlay_recorded;

 private:
  const workspace::Workspace& ws_;
  store::Store& db_;
  log::Logger logger_;
};

}  // namespace pluvo::runtime::handle
