// Moving projects to the trash and back, permanent deletion and the recovery of
// interrupted deletions, with real directories and a real registry on both engines, and
// registry or file-system failures injected in between.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/projects/directory_move.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/lifecycle_test_support.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Trashing is two steps, a directory rename and then a registry UPDATE, and restoring is the same
// pair in the other direction. The tests below check both sides after each call: the disk through
// Exists, Slurp and Entries, and the registry through the returned project or Row.
class TrashTest : public testing::LifecycleTest {
 protected:
  // The one entry of the trash root.
  std::string OnlyTrashEntry() {
    // Entries sorts by name and gives an empty list for a missing directory, so a missing trash
    // root shows up here as a count of 0.
    std::vector<std::string> entries = Entries(TrashDir());
    EXPECT_EQ(entries.size(), 1u);
    // EXPECT_EQ records a failure but carries on, so the empty list has to be handled here:
    // front() on an empty vector is undefined behaviour.
    return entries.empty() ? "" : TrashDir() + "/" + entries.front();
  }
};
// Every TEST_P of the fixture runs once for each engine in kEngines. InjectFault and DropFaults
// read the same parameter to choose the trigger syntax.
INSTANTIATE_TEST_SUITE_P(Engines, TrashTest, kEngines, EngineName);

TEST_P(TrashTest, MovesTheDirectoryIntoTheTrashAndBack) {
  // The name holds spaces and a slash, and a slash cannot be part of a single directory name, so
  // the trash entry needs a rewritten form of it.
  Create("p1", "夜市 / 第一集");
  const std::string dir = ProjectsDir() + "/p1";
  WriteText(dir + "/work/script.md", "# 第一集");

  ProjectChange trashed = MustChange(service_->DeleteProject(ctx_, "p1"));
  const std::string in_trash = OnlyTrashEntry();
  EXPECT_FALSE(Exists(dir));
  // The three characters " / " come out as one underscore, giving 夜市_第一集. Just the tail is
  // compared, because the part of the entry name before it is not known to the test.
  EXPECT_TRUE(strings::HasSuffix(in_trash, "Z-p1-夜市_第一集")) << in_trash;
  EXPECT_EQ(Slurp(in_trash + "/work/script.md"), "# 第一集");
  EXPECT_EQ(trashed.project.status, "trashed");
  // The original path is kept in the row because a later restore takes its destination from there.
  EXPECT_EQ(trashed.project.original_project_dir, dir);
  EXPECT_EQ(trashed.project.trash_project_dir, in_trash);
  EXPECT_FALSE(trashed.project.trashed_at.empty());

  // Trashing again is nothing to do.
  Result<ProjectChange> again = service_->DeleteProject(ctx_, "p1");
  // A repeated call is a success with changed == false, not an error. MustChange cannot be used
  // for it, since it expects changed to be true.
  PLUVO_ASSERT_OK(again);
  EXPECT_FALSE(again->changed);

  ProjectChange restored = MustChange(service_->RestoreProject(ctx_, "p1"));
  EXPECT_EQ(restored.project.status, "active");
  EXPECT_EQ(restored.project.project_dir, dir);
  // Restoring clears the trash path, so an active row does not point at a directory that has moved
  // away.
  EXPECT_EQ(restored.project.trash_project_dir, "");
  EXPECT_EQ(Slurp(dir + "/work/script.md"), "# 第一集");
  EXPECT_TRUE(Entries(TrashDir()).empty());

  // Restoring an active project is nothing to do.
  Result<ProjectChange> active = service_->RestoreProject(ctx_, "p1");
  PLUVO_ASSERT_OK(active);
  EXPECT_FALSE(active->changed);
}

// After a move, both directories are flushed with the project already at its new place,
// so a crash cannot bring the old place back.
TEST_P(TrashTest, MovesAreFlushedInBothDirectories) {
  Create("p1");
  const std::string dir = ProjectsDir() + "/p1";
  struct Flush {
    std::string dir;
    bool at_source;
  };
  std::vector<Flush> flushes;
  // Exists(dir) is evaluated at the moment of the flush, so each record tells whether the project
  // was still, or again, at its place in the projects directory.
  auto record = [&](const std::string& d) { flushes.push_back({d, Exists(dir)}); };
  std::string in_trash;
  {
    // The recorder lives for this block, so flushes made by Create above or by the checks below
    // stay out of the list.
    platform::fsutil::DirSyncRecorder syncs(record);
    in_trash = MustChange(service_->DeleteProject(ctx_, "p1")).project.trash_project_dir;
  }
  ASSERT_FALSE(in_trash.empty());
  // Compares what each flush saw with the state after the call. After trashing, dir is gone, so a
  // flush that ran before the rename would have stored true and fail here; after restoring the
  // values are the other way round.
  auto dirs = [&] {
    std::vector<std::string> out;
    for (const Flush& f : flushes) {
      EXPECT_EQ(f.at_source, Exists(dir)) << f.dir;  // flushed after the move, not before
      out.push_back(f.dir);
    }
    return out;
  };
  // The order matters too: the parent that gained the entry is flushed first, then the parent that
  // lost it. If the source went first, a crash between the two could leave the project on disk in
  // neither place.
  EXPECT_EQ(dirs(), (std::vector<std::string>{filepath::Dir(in_trash), ProjectsDir()}));

  // The same vector serves both halves, so the flushes of the deletion must go before the restore
  // is recorded.
  flushes.clear();
  {
    platform::fsutil::DirSyncRecorder syncs(record);
    MustChange(service_->RestoreProject(ctx_, "p1"));
  }
  // The restore moves the other way, so the projects directory is now the destination and comes
  // first.
  EXPECT_EQ(dirs(), (std::vector<std::string>{ProjectsDir(), filepath::Dir(in_trash)}));
}
TEST_P(TrashTest, MissingDirectoryIsRecordedAsMissing) {
  Create("p1");
  // The row stays while its files vanish, as when somebody removes the directory by hand. Trashing
  // must still succeed, or such a project could never leave the active list.
  std::filesystem::remove_all(ProjectsDir() + "/p1");
  ProjectChange c = MustChange(service_->DeleteProject(ctx_, "p1"));
  EXPECT_EQ(c.project.status, "trashed");
  // An empty trash path means that no files were moved. The original path is recorded all the
  // same.
  EXPECT_EQ(c.project.trash_project_dir, "");
  EXPECT_EQ(c.project.original_project_dir, ProjectsDir() + "/p1");
  EXPECT_TRUE(Entries(TrashDir()).empty());
}

TEST_P(TrashTest, RestoreBesideAnOccupiedOriginal) {
  Create("p1");
  MustChange(service_->DeleteProject(ctx_, "p1"));
  // WriteText creates the missing parent directories, so this puts a new p1 directory at the path
  // the project came from.
  WriteText(ProjectsDir() + "/p1/other.txt", "someone else's");
  ProjectChange c = MustChange(service_->RestoreProject(ctx_, "p1"));
  // The restore picks a sibling name instead of merging into or replacing the occupied directory.
  // What follows the prefix is left open here.
  const std::string prefix = ProjectsDir() + "/p1-restored-";
  EXPECT_TRUE(strings::HasPrefix(c.project.project_dir, prefix)) << c.project.project_dir;
  EXPECT_TRUE(Exists(c.project.project_dir + "/project.media.json"));
  EXPECT_EQ(Slurp(ProjectsDir() + "/p1/other.txt"), "someone else's");
  // The row must carry the new path as well, or the registry would lead to the other directory.
  EXPECT_EQ(Row("p1").project_dir, c.project.project_dir);
}

TEST_P(TrashTest, RestoreWithoutOriginalGoesToTheDefaultDirectory) {
  Create("p1");
  MustChange(service_->DeleteProject(ctx_, "p1"));
  // Blanks the recorded origin directly in the database. The restore then falls back to the
  // project's id under the projects directory, here projects/p1.
  ExecAll({"UPDATE projects SET original_project_dir = '' WHERE id = 'p1'"});
  ProjectChange c = MustChange(service_->RestoreProject(ctx_, "p1"));
  EXPECT_EQ(c.project.project_dir, ProjectsDir() + "/p1");
  EXPECT_TRUE(Exists(ProjectsDir() + "/p1/project.media.json"));
}

// Archiving leaves the files where they are, so its restore is a registry change alone: the status
// goes back to active and archived_at is cleared.
TEST_P(TrashTest, RestoreOfAnArchivedProjectMovesNothing) {
  Create("p1");
  MustChange(service_->ArchiveProject(ctx_, "p1"));
  ProjectChange c = MustChange(service_->RestoreProject(ctx_, "p1"));
  EXPECT_EQ(c.project.status, "active");
  EXPECT_EQ(c.project.archived_at, "");
  EXPECT_EQ(c.project.project_dir, ProjectsDir() + "/p1");
  EXPECT_TRUE(Entries(TrashDir()).empty());
}

TEST_P(TrashTest, FailedTrashRegistryMovesTheDirectoryBack) {
  Create("p1");
  // Injected after Create, and for UPDATE alone, so the project exists and its row can still be
  // read. The rename into the trash has already happened when the UPDATE fails.
  InjectFault("projects", "UPDATE");
  Result<ProjectChange> c = service_->DeleteProject(ctx_, "p1");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(strings::HasPrefix(c.error().Message(), "trashing project p1: "))
      << c.error().Message();
  // The rename was undone: the files are at the old path, the trash is empty and the row is still
  // active, so disk and registry agree again.
  EXPECT_TRUE(Exists(ProjectsDir() + "/p1/project.media.json"));
  EXPECT_TRUE(Entries(TrashDir()).empty());
  EXPECT_EQ(Row("p1").status, "active");
}

TEST_P(TrashTest, FailedTrashRegistryAndRollbackNameBoth) {
  Create("p1");
  InjectFault("projects", "UPDATE");
  int renames = 0;
  // The hook stands in for the rename call and returns 0 or an errno value. It counts calls to
  // tell the move from its rollback.
  internal::ScopedDirectoryMoveHooksForTesting hooks(
      {.rename = [&](const std::string& from, const std::string& to) {
        // The move into the trash works, the move back does not.
        if (++renames == 1) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        return EIO;
      }});
  Result<ProjectChange> c = service_->DeleteProject(ctx_, "p1");
  ASSERT_FALSE(c.ok());
  // This wording differs from the "trashing project p1: " of a clean rollback, so the message
  // shows whether the files are back in place.
  EXPECT_TRUE(
      strings::HasPrefix(c.error().Message(), "trashing project p1 failed after moving files: "))
      << c.error().Message();
  EXPECT_TRUE(strings::Contains(
      c.error().Message(), "; rollback failed: moving directory to " + ProjectsDir() + "/p1: "))
      << c.error().Message();
}

TEST_P(TrashTest, FailedRestoreRegistryPutsTheFilesBackIntoTheTrash) {
  Create("p1");
  MustChange(service_->DeleteProject(ctx_, "p1"));
  // Read before the restore, because the test needs the exact path the files must return to.
  const std::string in_trash = OnlyTrashEntry();
  InjectFault("projects", "UPDATE");
  Result<ProjectChange> c = service_->RestoreProject(ctx_, "p1");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(strings::HasPrefix(c.error().Message(), "restoring project p1: "))
      << c.error().Message();
  EXPECT_TRUE(Exists(in_trash + "/project.media.json"));
  EXPECT_FALSE(Exists(ProjectsDir() + "/p1"));
  // The row still names the directory that holds the files, so a later restore can find them.
  EXPECT_EQ(Row("p1").trash_project_dir, in_trash);
}

// A registry that reports no change after the files left the trash: the files go back
// instead of answering "no such project" with them moved.
TEST_P(TrashTest, RestoreThatChangesNoRowPutsTheFilesBack) {
  Create("p1");
  MustChange(service_->DeleteProject(ctx_, "p1"));
  const std::string in_trash = OnlyTrashEntry();
  // With ignore the trigger skips the row instead of raising, so the UPDATE succeeds and affects
  // zero rows. The service sees no error, just a missing change.
  InjectFault("projects", "UPDATE", /*ignore=*/true);
  Result<ProjectChange> c = service_->RestoreProject(ctx_, "p1");
  PLUVO_ASSERT_OK(c);
  EXPECT_FALSE(c->changed);
  EXPECT_TRUE(Exists(in_trash + "/project.media.json"));
  EXPECT_FALSE(Exists(ProjectsDir() + "/p1"));
}

// When the files cannot go back either, the error says where they are.
TEST_P(TrashTest, RestoreThatCannotPutTheFilesBackNamesWhereTheyAre) {
  Create("p1");
  MustChange(service_->DeleteProject(ctx_, "p1"));
  const std::string in_trash = OnlyTrashEntry();
  const std::string dir = ProjectsDir() + "/p1";
  // Both ways the registry step can go wrong, a raised error and zero rows changed, must end in
  // the same report once the rollback fails.
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "no row changed" : "registry failed");
    // The trigger name comes from table and event alone, so both rounds use
    // pluvo_test_fault_projects_update. The faults must be dropped before the next round can
    // create it again.
    InjectFault("projects", "UPDATE", ignore);
    int renames = 0;
    internal::ScopedDirectoryMoveHooksForTesting hooks(
        {.rename = [&](const std::string& from, const std::string& to) {
          if (++renames == 1) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
          return EIO;
        }});
    Result<ProjectChange> c = service_->RestoreProject(ctx_, "p1");
    ASSERT_FALSE(c.ok());
    // The space after the path keeps a longer one, such as p1-restored-..., from matching.
    EXPECT_TRUE(strings::Contains(c.error().Message(), "project files remain at " + dir + " "))
        << c.error().Message();
    EXPECT_TRUE(Exists(dir + "/project.media.json"));
    // Put the files back by hand for the next round.
    DropFaults();
    // Calls the system rename directly, past the hook that is still installed and would return EIO
    // by now. The row was never updated and still names in_trash, so the next round starts from
    // the same state.
    ASSERT_EQ(::rename(dir.c_str(), in_trash.c_str()), 0);
  }
}

// Permanent deletion first runs a registry transaction that removes the project row and leaves a
// record in project_deletions, then removes the files, then the record. The record is what lets an
// interrupted deletion be finished later.
class PermanentDeletionTest : public testing::LifecycleTest {
 protected:
  // Returns the path of the project's files in the trash, which the tests need after the row that
  // holds it is gone.
  std::string TrashedProject(const std::string& id) {
    Create(id);
    return MustChange(service_->DeleteProject(ctx_, id)).project.trash_project_dir;
  }
  // Counts the records of all projects together, not those of one id.
  int64_t PendingDeletions() { return Count("SELECT COUNT(*) FROM project_deletions"); }
};
INSTANTIATE_TEST_SUITE_P(Engines, PermanentDeletionTest, kEngines, EngineName);

TEST_P(PermanentDeletionTest, RemovesRowsAndTrashedFiles) {
  const std::string in_trash = TrashedProject("p1");
  ASSERT_TRUE(Exists(in_trash));
  ProjectChange c = MustChange(service_->PermanentlyDeleteProject(ctx_, "p1"));
  // The project as it was before the deletion.
  EXPECT_EQ(c.project.id, "p1");
  EXPECT_EQ(c.project.status, "trashed");
  EXPECT_FALSE(Exists(in_trash));
  // Row returns a model with an empty id when nothing is stored, so this means the row is gone.
  EXPECT_TRUE(Row("p1").id.empty());
  EXPECT_EQ(PendingDeletions(), 0);
  // Nothing is left to delete.
  Result<ProjectChange> again = service_->PermanentlyDeleteProject(ctx_, "p1");
  PLUVO_ASSERT_OK(again);
  EXPECT_FALSE(again->changed);
}

TEST_P(PermanentDeletionTest, OnlyTrashedProjectsAreDeleted) {
  Create("active");
  Create("archived");
  MustChange(service_->ArchiveProject(ctx_, "archived"));
  for (const char* id : {"active", "archived"}) {
    Result<ProjectChange> c = service_->PermanentlyDeleteProject(ctx_, id);
    ASSERT_FALSE(c.ok()) << id;
    // Checks the error's identity, which callers can branch on, apart from the text below. Row and
    // files must both survive the refusal.
    EXPECT_TRUE(Is(c.error(), ErrProjectNotInTrash)) << c.error().Message();
    EXPECT_EQ(c.error().Message(), "project is not in trash");
    EXPECT_EQ(Row(id).id, id);
    EXPECT_TRUE(Exists(ProjectsDir() + "/" + id + "/project.media.json"));
  }
}

TEST_P(PermanentDeletionTest, RefusesATrashDirectoryOutsideTheTrashRoot) {
  TrashedProject("p1");
  const std::string outside = dir_.path() + "/precious";
  WriteText(outside + "/keep.txt", "keep");
  // Three paths that must not be removed: one elsewhere, the trash root itself, which would take
  // all trashed projects with it, and one that starts with the root as text but resolves to a
  // sibling of it, trash/escape. A plain prefix comparison would accept the last two.
  for (const std::string& recorded : {outside, TrashDir(), TrashDir() + "/../escape"}) {
    ExecAll({"UPDATE projects SET trash_project_dir = '" + recorded + "' WHERE id = 'p1'"});
    Result<ProjectChange> c = service_->PermanentlyDeleteProject(ctx_, "p1");
    ASSERT_FALSE(c.ok()) << recorded;
    EXPECT_TRUE(
        strings::HasPrefix(c.error().Message(),
                           "refusing to delete trashed project directory outside the trash root: "))
        << c.error().Message();
  }
  // The row is still there, so the path was refused before the registry transaction and not after
  // it.
  EXPECT_EQ(Row("p1").id, "p1");
  EXPECT_EQ(Slurp(outside + "/keep.txt"), "keep");
}

// The rows are gone but the files could not be removed: the pending record stays, and
// the next start finishes the deletion.
TEST_P(PermanentDeletionTest, InterruptedDeletionIsFinishedAtTheNextStart) {
  const std::string in_trash = TrashedProject("p1");
  {
    // Fails the removal of files without touching them. The hook ends with this block, so the
    // recovery below uses the real removal.
    internal::ScopedDirectoryMoveHooksForTesting hooks(
        {.remove_all = [](const std::string&) { return EIO; }});
    Result<ProjectChange> c = service_->PermanentlyDeleteProject(ctx_, "p1");
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(strings::HasPrefix(c.error().Message(), "finishing project file deletion: "))
        << c.error().Message();
  }
  EXPECT_TRUE(Row("p1").id.empty());
  EXPECT_TRUE(Exists(in_trash));
  EXPECT_EQ(PendingDeletions(), 1);

  // The next start: a new service over the same workspace and database.
  LifecycleService restarted(workspace_, *repo_);
  // Recovery works from the workspace path and the registry alone; the project row is no longer
  // needed, as the pending record carries the trash path.
  Error err = RecoverProjectDeletions(ctx_, restarted.workspace_dir(), *restarted.registry());
  PLUVO_ASSERT_OK(err);
  EXPECT_FALSE(Exists(in_trash));
  EXPECT_EQ(PendingDeletions(), 0);
}

TEST_P(PermanentDeletionTest, UnregisteredIdFinishesItsPendingDeletion) {
  const std::string in_trash = TrashedProject("p1");
  const std::string other = TrashedProject("p2");
  // A crash after the registry transaction: rows gone, pending records and files left.
  ASSERT_TRUE(*repo_->PermanentlyDeleteProject(ctx_, "p1"));
  ASSERT_TRUE(*repo_->PermanentlyDeleteProject(ctx_, "p2"));
  ASSERT_EQ(PendingDeletions(), 2);

  Result<ProjectChange> c = service_->PermanentlyDeleteProject(ctx_, "p1");
  PLUVO_ASSERT_OK(c);
  // The pending files are cleared, yet changed is false, because the project had no row left to
  // delete.
  EXPECT_FALSE(c->changed);
  EXPECT_FALSE(Exists(in_trash));
  // Only that id's deletion is finished.
  EXPECT_TRUE(Exists(other));
  EXPECT_EQ(PendingDeletions(), 1);
}

TEST_P(PermanentDeletionTest, RecoveryRefusesARecordOutsideTheTrashRoot) {
  const std::string outside = dir_.path() + "/precious";
  WriteText(outside + "/keep.txt", "keep");
  TrashedProject("p1");
  ASSERT_TRUE(*repo_->PermanentlyDeleteProject(ctx_, "p1"));
  // The last path climbs three levels from .quorvel-pluvo/trash/projects and so resolves to the
  // workspace directory itself.
  for (const std::string& recorded : {outside, TrashDir(), TrashDir() + "/../../.."}) {
    // No WHERE clause is needed, since p1 has the single record in the table.
    ExecAll({"UPDATE project_deletions SET trash_project_dir = '" + recorded + "'"});
    Error err = RecoverProjectDeletions(ctx_, workspace_, *repo_);
    EXPECT_EQ(err.Message(), "refusing project deletion outside trash root") << recorded;
  }
  EXPECT_EQ(Slurp(outside + "/keep.txt"), "keep");
  // A refused record is kept, not dropped, so the deletion stays visible as unfinished.
  EXPECT_EQ(PendingDeletions(), 1);
}

TEST_P(PermanentDeletionTest, RecoveryWithoutFilesOrTrashRootDeletesTheRecord) {
  const std::string in_trash = TrashedProject("p1");
  ASSERT_TRUE(*repo_->PermanentlyDeleteProject(ctx_, "p1"));
  // Removes the parent of the trash root, so recovery finds neither the project's files nor the
  // root it checks paths against.
  std::filesystem::remove_all(workspace_ + "/.quorvel-pluvo/trash");
  Error err = RecoverProjectDeletions(ctx_, workspace_, *repo_);
  PLUVO_ASSERT_OK(err);
  // With no files left the deletion counts as done. If missing files were an error, the record
  // would stay and fail again at each recovery.
  EXPECT_EQ(PendingDeletions(), 0);
}

}  // namespace
}  // namespace pluvo::service::projects
