// Two workspaces served against one database: the registry is shared, the files are not.
// The second workspace neither lists nor changes what the first one made, nor finishes its
// deletions, on both engines.
#include "services/server/internal/service/projects/project_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/log.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/projects/brief_service.h"
#include "services/server/internal/service/projects/config_service.h"
#include "services/server/internal/service/projects/directory_move.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"
#include "services/server/internal/service/projects/lifecycle_service.h"
#include "services/server/internal/service/projects/lifecycle_service_core.h"
#include "services/server/internal/service/projects/lifecycle_test_support.h"
#include "services/server/internal/service/projects/metadata_operations.h"
#include "services/server/internal/service/workspacepaths/layout.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Puts two LifecycleService instances over the one repo_: the base fixture's service_ works in
// workspace_, second_ in second_dir_. A row written by either is therefore visible to both, and
// only the directories recorded in it tell whose project it is.
class OtherWorkspaceTest : public testing::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before dir_ and repo_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    second_dir_ = dir_.path() + "/second";
    PLUVO_ASSERT_OK(workspacepaths::EnsureWorkspaceLayout(second_dir_));
    second_ = std::make_unique<LifecycleService>(second_dir_, *repo_);
  }

  // The ids are sorted so that the comparison doesn't depend on the listing's order. A failed
  // listing gives an empty vector, which then differs from the non-empty lists expected by the
  // callers.
  static std::vector<std::string> Ids(const Result<ProjectList>& list) {
    std::vector<std::string> ids;
    if (!list.ok()) return ids;
    for (const Project& p : list->projects) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string second_dir_;
  std::unique_ptr<LifecycleService> second_;
};
INSTANTIATE_TEST_SUITE_P(Engines, OtherWorkspaceTest, kEngines, EngineName);

// Covers the lifecycle operations: each change tried from the second workspace must be refused
// with the conflict error and must leave the row, the manifest and the directories as they were.
TEST_P(OtherWorkspaceTest, SecondWorkspaceNeitherListsNorChangesTheFirstOnesProjects) {
  Create("first-active");
  Create("first-trashed");
  MustChange(service_->DeleteProject(ctx_, "first-trashed"));
  CreateWorkspaceProjectRequest own;
  own.name = "第二";
  PLUVO_ASSERT_OK(second_->CreateProject(ctx_, "second-own", own));

  // The state is captured before the refused calls, so the checks after the loop compare against
  // what the first workspace really wrote.
  const std::string active_dir = ProjectsDir() + "/first-active";
  const std::string manifest = Slurp(active_dir + "/project.media.json");
  const WorkspaceProjectModel trashed = Row("first-trashed");
  // A blank trash path would make the later check that the trashed directory still exists
  // meaningless.
  ASSERT_FALSE(trashed.trash_project_dir.empty());

  // The filter "all" includes trashed projects, as the first workspace's own listing shows, so
  // first-trashed is missing here because of its workspace and not because of its status.
  EXPECT_EQ(Ids(second_->ListProjectsByStatus(ctx_, "all")),
            (std::vector<std::string>{"second-own"}));
  EXPECT_EQ(Ids(service_->ListProjectsByStatus(ctx_, "all")),
            (std::vector<std::string>{"first-active", "first-trashed"}));

  // The operations are stored as callables and run inside the loop, so each refusal is reported
  // under its own trace name.
  struct Case {
    std::string name;
    std::function<Result<ProjectChange>()> op;
  };
  UpdateWorkspaceProjectRequest rename;
  rename.name = "改名";
  // Rename, archive and trash aim at the active project, restore and final deletion at the trashed
  // one. Each operation thus meets a project in a fitting state, and the workspace is what stands
  // in its way.
  const Case cases[] = {
      {"rename", [&] { return second_->UpdateProject(ctx_, "first-active", rename); }},
      {"archive", [&] { return second_->ArchiveProject(ctx_, "first-active"); }},
      {"trash", [&] { return second_->DeleteProject(ctx_, "first-active"); }},
      {"restore", [&] { return second_->RestoreProject(ctx_, "first-trashed"); }},
      {"delete for good", [&] { return second_->PermanentlyDeleteProject(ctx_, "first-trashed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProjectChange> change = c.op();
    // This must stop the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(change.ok());
    EXPECT_TRUE(Is(change.error(), ErrProjectInOtherWorkspace)) << change.error().Message();
    // The refusal has to name the directory of the owning workspace, which tells the user which
    // server can make the change.
    EXPECT_NE(change.error().Message().find("another workspace (" + workspace_ + ")"),
              std::string::npos)
        << change.error().Message();
  }

  // The manifest is compared as whole text, so even a rewritten timestamp would show.
  EXPECT_EQ(Slurp(active_dir + "/project.media.json"), manifest);
  EXPECT_EQ(Row("first-active").status, "active");
  EXPECT_EQ(Row("first-active").name, "夜市");
  EXPECT_TRUE(Exists(trashed.trash_project_dir));
  EXPECT_EQ(Row("first-trashed").status, "trashed");
  EXPECT_EQ(Row("first-trashed").trash_project_dir, trashed.trash_project_dir);
  // A move that went ahead before the refusal would leave a directory here or below the second
  // workspace's projects directory.
  EXPECT_TRUE(Entries(second_dir_ + "/.quorvel-pluvo/trash/projects").empty());
  EXPECT_FALSE(Exists(second_dir_ + "/projects/first-active"));
  EXPECT_FALSE(Exists(second_dir_ + "/projects/first-trashed"));

  // The first workspace still carries its own projects through every step.
  MustChange(service_->RestoreProject(ctx_, "first-trashed"));
  // The restored project goes back to the trash first, so that the final deletion again starts
  // from a trashed project.
  MustChange(service_->DeleteProject(ctx_, "first-trashed"));
  MustChange(service_->PermanentlyDeleteProject(ctx_, "first-trashed"));
  MustChange(second_->DeleteProject(ctx_, "second-own"));
}

// Configuration and brief saves are refused differently from lifecycle changes: the second
// workspace gets a not-found error, as if the id had never been registered, and not the conflict
// error.
TEST_P(OtherWorkspaceTest, SecondWorkspaceCannotSaveTheFirstOnesConfigurationOrBrief) {
  Create("first");
  const std::string manifest_path = ProjectsDir() + "/first/project.media.json";
  ProjectBrief genre;
  genre.genre = "悬疑";
  ProjectBriefUpdateMask genre_only;
  genre_only.genre = true;
  // The first workspace saves a genre beforehand, so the row holds a brief that a wrongly accepted
  // save from the second workspace would alter.
  PLUVO_ASSERT_OK(ProjectBriefService(LifecycleServiceCore::Wrap(*service_))
                      .SaveProjectBrief(ctx_, "first", genre, genre_only));
  // Both snapshots come after the genre save; taken earlier, they would count that legitimate
  // write as a change.
  const std::string manifest = Slurp(manifest_path);
  const WorkspaceProjectModel before = Row("first");

  const std::shared_ptr<const ProjectServiceCore> second = LifecycleServiceCore::Wrap(*second_);
  ProjectConfigPatchInput defaults;
  defaults.overview.emplace().category_defaults =
      std::map<std::string, std::string>{{"script", "preset-a"}};
  ProjectBrief tone;
  tone.tone = "冷峻";
  ProjectBriefUpdateMask tone_only;
  tone_only.tone = true;
  struct Case {
    std::string name;
    std::function<Error()> save;
  };
  // The saves return different Result types; reducing each to its Error lets one table hold them
  // all.
  const Case cases[] = {
      {"category defaults",
       [&] {
         return ProjectConfigService(second)
             .SaveProjectConfigPatchInput(ctx_, "first", defaults)
             .error();
       }},
      {"prompt packs",
       [&] {
         return ProjectConfigService(second)
             .SaveProjectPromptPackConfig(ctx_, "first", {"custom", {"pack-a"}})
             .error();
       }},
      {"brief",
       [&] {
         return ProjectBriefService(second)
             .SaveProjectBrief(ctx_, "first", tone, tone_only)
             .error();
       }},
      {"brief without a field",
       [&] { return ProjectBriefService(second).SaveProjectBrief(ctx_, "first", {}, {}).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.save();
    EXPECT_TRUE(Is(err, ErrProjectNotFound)) << err.Message();
    EXPECT_EQ(err.Kind(), ErrorKind::kNotFound);
    EXPECT_NE(err.Message().find("project first is not registered"), std::string::npos)
        << err.Message();
  }
  EXPECT_EQ(Slurp(manifest_path), manifest);
  EXPECT_EQ(Row("first").brief_json, before.brief_json);
  // An unchanged time also rules out a write that stored the same brief again.
  EXPECT_EQ(Row("first").updated_at, before.updated_at);

  // The second workspace still saves its own projects.
  CreateWorkspaceProjectRequest own;
  own.name = "第二";
  PLUVO_ASSERT_OK(second_->CreateProject(ctx_, "second-own", own));
  // The same patch that was refused for "first" is used here, so the project is the only
  // difference between refusal and success.
  Result<ProjectConfigMutationResult> saved =
      ProjectConfigService(second).SaveProjectConfigPatchInput(ctx_, "second-own", defaults);
  PLUVO_ASSERT_OK(saved);
  EXPECT_TRUE(saved->changed);
  PLUVO_EXPECT_OK(
      ProjectBriefService(second).SaveProjectBrief(ctx_, "second-own", tone, tone_only));
}

// Reads and the agents' metadata patch of the first workspace's project answer in the second
// as for a project that is not registered, and reveal or change nothing.
TEST_P(OtherWorkspaceTest, SecondWorkspaceNeitherReadsNorRenamesTheFirstOnesProject) {
  // Brief and category defaults get values first, because an empty project couldn't show whether a
  // read from the second workspace reveals anything.
  Create("first");
  const std::shared_ptr<const ProjectServiceCore> first = LifecycleServiceCore::Wrap(*service_);
  ProjectBrief genre;
  genre.genre = "悬疑";
  ProjectBriefUpdateMask genre_only;
  genre_only.genre = true;
  PLUVO_ASSERT_OK(ProjectBriefService(first).SaveProjectBrief(ctx_, "first", genre, genre_only));
  ProjectConfigPatchInput defaults;
  defaults.overview.emplace().category_defaults =
      std::map<std::string, std::string>{{"script", "preset-a"}};
  PLUVO_ASSERT_OK(ProjectConfigService(first).SaveProjectConfigPatchInput(ctx_, "first", defaults));
  // Read after both saves, so the version derived from this row is the current one.
  const WorkspaceProjectModel before = Row("first");
  const std::string manifest = Slurp(ProjectsDir() + "/first/project.media.json");

  const std::shared_ptr<const ProjectServiceCore> second = LifecycleServiceCore::Wrap(*second_);
  Result<ProjectConfig> config = ProjectConfigService(second).LoadProjectConfig(ctx_, "first");
  // Loading the configuration fails outright for a foreign project, while loading the brief below
  // succeeds with empty values.
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(Is(config.error(), ErrProjectNotFound)) << config.error().Message();
  EXPECT_EQ(config.error().Kind(), ErrorKind::kNotFound);
  EXPECT_NE(config.error().Message().find("project first is not registered"), std::string::npos)
      << config.error().Message();
  Result<ProjectBrief> brief = ProjectBriefService(second).LoadProjectBrief(ctx_, "first");
  PLUVO_ASSERT_OK(brief);
  // The genre saved above must not appear; a default brief is also what keeps the project's
  // existence hidden.
  EXPECT_EQ(*brief, ProjectBrief{});

  // The request carries the correct current version, so the refusal can't be put down to a stale
  // one.
  Result<ProjectMutationOutput> renamed = ProjectMetadataOperations(second).UpdateProjectMetadata(
      ctx_, {.project_id = "first",
             .expected_version = ProjectMetadataSummary(before).version,
             .name = "改名",
             .operation_id = "rename-1"});
  ASSERT_FALSE(renamed.ok());
  // This path reports the repository's record-not-found error, unlike the configuration service,
  // which answers with ErrProjectNotFound.
  EXPECT_TRUE(repository::IsRecordNotFound(renamed.error())) << renamed.error().Message();
  EXPECT_EQ(Row("first").name, before.name);
  EXPECT_EQ(Row("first").updated_at, before.updated_at);
  EXPECT_EQ(Slurp(ProjectsDir() + "/first/project.media.json"), manifest);

  // The first workspace still reads and renames its own project.
  Result<ProjectConfig> own = ProjectConfigService(first).LoadProjectConfig(ctx_, "first");
  PLUVO_ASSERT_OK(own);
  ASSERT_TRUE(own->overview.category_defaults.has_value());
  EXPECT_EQ(own->overview.category_defaults->at("script"), "preset-a");
  Result<ProjectBrief> own_brief = ProjectBriefService(first).LoadProjectBrief(ctx_, "first");
  PLUVO_ASSERT_OK(own_brief);
  EXPECT_EQ(own_brief->genre, "悬疑");
  // Version and operation id are the same as in the refused request. Success here shows that the
  // refusal used up neither of them.
  Result<ProjectMutationOutput> own_rename = ProjectMetadataOperations(first).UpdateProjectMetadata(
      ctx_, {.project_id = "first",
             .expected_version = ProjectMetadataSummary(before).version,
             .name = "改名",
             .operation_id = "rename-1"});
  PLUVO_ASSERT_OK(own_rename);
  EXPECT_EQ(own_rename->project.name, "改名");
}

// The first workspace's deletion stopped after its rows were gone; the second one, sharing
// the database's deletion journal, leaves that record alone and finishes its own.
TEST_P(OtherWorkspaceTest, SecondWorkspaceLeavesTheFirstOnesUnfinishedDeletion) {
  Create("first");
  MustChange(service_->DeleteProject(ctx_, "first"));
  // The path has to be read while the row exists; the deletion below removes the row and leaves
  // just the journal record and the files.
  const std::string first_trashed = Row("first").trash_project_dir;
  {
    // With removal failing with EIO, the deletion stops between the database and the disk. The
    // hook ends with this block, so the removals further down work on the real directories.
    internal::ScopedDirectoryMoveHooksForTesting hooks(
        {.remove_all = [](const std::string&) { return EIO; }});
    ASSERT_FALSE(service_->PermanentlyDeleteProject(ctx_, "first").ok());
  }
  CreateWorkspaceProjectRequest own;
  own.name = "第二";
  PLUVO_ASSERT_OK(second_->CreateProject(ctx_, "second-own", own));
  MustChange(second_->DeleteProject(ctx_, "second-own"));
  const std::string second_trashed = Row("second-own").trash_project_dir;
  // Going straight to the repository removes the row and leaves the trashed directory in place,
  // which gives the second workspace an unfinished deletion of its own.
  ASSERT_TRUE(*repo_->PermanentlyDeleteProject(ctx_, "second-own"));
  // One journal record for each workspace; without both, the recovery below would have nothing to
  // tell apart.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM project_deletions"), 2);

  // The default logger is swapped to capture the warning and put back before the first assertion,
  // because a failing ASSERT returns at once and would leave the memory handler installed for
  // later tests.
  log::Logger previous = log::Default();
  auto logs = std::make_shared<log::MemoryHandler>();
  log::SetDefault(log::Logger(logs));
  Error recovered = RecoverProjectDeletions(ctx_, second_dir_, *repo_);
  // Naming the first's project by id reaches the same record.
  Result<ProjectChange> by_id = second_->PermanentlyDeleteProject(ctx_, "first");
  log::SetDefault(previous);

  PLUVO_EXPECT_OK(recovered);
  PLUVO_ASSERT_OK(by_id);
  // The call succeeds but reports no change: the row is already gone, and the remaining files are
  // left to the owning workspace.
  EXPECT_FALSE(by_id->changed);
  EXPECT_FALSE(Exists(second_trashed));
  EXPECT_TRUE(Exists(first_trashed));
  // The two counts together prove that the one remaining record is the first workspace's and that
  // the second's was finished and removed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deletions WHERE project_id = 'first'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deletions"), 1);
  std::optional<log::Record> warned =
      logs->Find("skipping pending project deletion of another workspace");
  ASSERT_TRUE(warned);
  EXPECT_EQ(log::MemoryHandler::AttrText(*warned, "project_id"), "first");
  EXPECT_EQ(log::MemoryHandler::AttrText(*warned, "workspace"), workspace_);

  // Recovery run for the owning workspace finds the record intact and completes it, so being
  // skipped earlier cost nothing.
  PLUVO_EXPECT_OK(RecoverProjectDeletions(ctx_, workspace_, *repo_));
  EXPECT_FALSE(Exists(first_trashed));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deletions"), 0);
}

// The lookup works on path text alone; these directories need not exist.
TEST(OtherWorkspaceTrashOwnerTest, OnlyTheTrashOfAnotherWorkspace) {
  struct Case {
    std::string name;
    std::string dir;
    std::string owner;
  };
  // The cases are judged from /ws/b. Paths are compared by whole components, so /ws/bb counts as
  // another workspace although its text begins with /ws/b. The upward case cleans to
  // /ws/a/precious, which is no longer below the trash, and so has no owner. A trash root itself
  // has none either: only something below it does.
  const Case cases[] = {
      {"another workspace's trash", "/ws/a/.quorvel-pluvo/trash/projects/p1-x", "/ws/a"},
      {"unclean text of the same", " /ws/a/./.quorvel-pluvo/trash/projects/p1-x/ ", "/ws/a"},
      {"a name that only begins like the workspace", "/ws/bb/.quorvel-pluvo/trash/projects/p1-x",
       "/ws/bb"},
      {"this workspace's trash", "/ws/b/.quorvel-pluvo/trash/projects/p1-x", ""},
      {"a trash nested in this workspace", "/ws/b/sub/.quorvel-pluvo/trash/projects/p1-x", ""},
      {"this workspace's trash root", "/ws/b/.quorvel-pluvo/trash/projects", ""},
      {"another workspace's trash root", "/ws/a/.quorvel-pluvo/trash/projects", ""},
      {"leaving another trash upwards", "/ws/a/.quorvel-pluvo/trash/projects/../../../precious",
       ""},
      {"the trash of the root directory", "/.quorvel-pluvo/trash/projects/p1-x", ""},
      {"a directory of no known shape", "/srv/data/p1", ""},
      {"blank", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OtherWorkspaceTrashOwner("/ws/b", c.dir), c.owner);
  }
}

// Checks the predicate and the error together, so that the two can't drift apart: a row passes
// both or is refused by both.
TEST(ProjectInWorkspaceTest, OnlyDatabaseProjectsWithEveryDirectoryBelowTheWorkspace) {
  struct Case {
    std::string name;
    WorkspaceProjectModel row;
    bool inside;
    // Left empty for rows that pass, where no message is checked.
    std::string named;  // the workspace the refusal names
  };
  // Directories left out stay blank, and blank ones don't count against the row; that is why a row
  // with no directory at all passes.
  auto managed = [](std::string dir, std::string original = "", std::string trash = "") {
    WorkspaceProjectModel row;
    row.id = "p1";
    row.storage_mode = std::string(repository::projects::kStorageModeDocumentDB);
    row.project_dir = std::move(dir);
    row.original_project_dir = std::move(original);
    row.trash_project_dir = std::move(trash);
    return row;
  };
  // The storage mode alone lets this row pass: the same directory in a database-backed row lies
  // outside /ws/b and would be refused.
  WorkspaceProjectModel legacy = managed("/elsewhere/reopened");
  legacy.storage_mode = "legacy-files";
  // One outside directory is enough for refusal, even when project_dir is inside. The name in the
  // message is derived from the directory: /ws/a/projects/p1 gives /ws/a, and so does a path in
  // that workspace's trash, while /srv/data/p1 fits neither layout and is named as it stands.
  const Case cases[] = {
      {"managed directory", managed("/ws/b/projects/p1"), true, ""},
      {"no directory at all", managed(""), true, ""},
      {"reopened legacy project anywhere", legacy, true, ""},
      {"another workspace's projects directory", managed("/ws/a/projects/p1"), false, "/ws/a"},
      {"another workspace's trash",
       managed("/ws/a/.quorvel-pluvo/trash/projects/p1-x", "/ws/a/projects/p1",
               "/ws/a/.quorvel-pluvo/trash/projects/p1-x"),
       false, "/ws/a"},
      {"trash outside although the directory is inside",
       managed("/ws/b/projects/p1", "", "/ws/a/.quorvel-pluvo/trash/projects/p1-x"), false,
       "/ws/a"},
      {"a name that only begins like the workspace", managed("/ws/bb/projects/p1"), false,
       "/ws/bb"},
      {"a directory of no known shape", managed("/srv/data/p1"), false, "/srv/data/p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProjectInWorkspace("/ws/b", c.row), c.inside);
    Error err = RequireProjectInWorkspace("/ws/b", c.row);
    if (c.inside) {
      PLUVO_EXPECT_OK(err);
      continue;
    }
    EXPECT_TRUE(Is(err, ErrProjectInOtherWorkspace));
    EXPECT_EQ(err.Kind(), ErrorKind::kConflict);
    // The whole text is compared because the HTTP layer passes it on to the user.
    EXPECT_EQ(err.Message(), "project p1 belongs to another workspace (" + c.named +
                                 "); change it from the server of that workspace");
  }
}

}  // namespace
}  // namespace pluvo::service::projects
