// Instances of one hosted deployment on PostgreSQL at different workspace paths: the
// project services composed with the database records serve the same projects, whatever
// each instance's own directory holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/projects/hosted_record_repository.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/repository/resources/repository_bags.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/project_record_store.h"
#include "services/server/internal/service/workspacepaths/layout.h"
#include "services/server/internal/service/workspacestate/deployment_identity.h"
#include "services/server/internal/service/workspacestate/service.h"

namespace pluvo::service::workspacestate {
namespace {

using repository::projects::testing::RegistryDatabaseTest;
using repository::projects::testing::TestEngine;

// Every instance asks for its project services under this one account, so a project made through
// one instance is expected in the lists of the others.
constexpr char kAccount[] = "acct-1";

// Fixture that plays several instances inside one process. Each call to Instance starts a Service
// on its own directory under dir_, while repos_ and records_ are built once over db_ and shared.
// What a test sees through a second instance in another directory must therefore have come through
// the database.
class HostedProjectsTest : public RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ::umask(022);
    repos_ = repository::resources::NewWorkspaceRepositories(db_);
    records_ = std::make_shared<const projects::ProjectRecordStore>(
        std::make_shared<const repository::projects::HostedRecordRepository>(db_));
  }

  // Services are closed and released before the base TearDown runs, because they work on
  // repositories built over db_. The check on Close is non-fatal, so one failing service does not
  // keep the others from being closed.
  void TearDown() override {
    for (const std::shared_ptr<Service>& service : services_) PLUVO_EXPECT_OK(service->Close());
    services_.clear();
    RegistryDatabaseTest::TearDown();
  }

  // An instance at dir; laid out like a first start unless empty is asked for, in which
  // case the directory exists with nothing in it.
  std::shared_ptr<const projects::ProjectServices> Instance(const std::string& name,
                                                            bool empty = false) {
    const std::string dir = dir_.path() + "/" + name;
    // Calling this again with the same name reuses the directory and keeps what is in it; that is
    // how a restart is played.
    if (empty) {
      std::filesystem::create_directories(dir);
    } else {
      PLUVO_EXPECT_OK(workspacepaths::EnsureWorkspaceLayout(dir));
    }
    // Start-up problems are reported through InitErr rather than by NewService. The check on it is
    // non-fatal, so the test is marked failed but still goes on.
    std::shared_ptr<Service> service =
        NewService(ctx_, dir, Error(), repos_, RecoveryStart::kAtOnce, nullptr, records_);
    PLUVO_EXPECT_OK(service->InitErr());
    // The service is held until TearDown, so an earlier instance keeps running while later ones
    // start, even on the same directory.
    services_.push_back(service);
    return service->Projects()->ForAccount(kAccount);
  }

  // Returns the ids in the order the service lists them. A failed listing also gives an empty
  // vector, but it records a test failure first, so a check for an empty list cannot pass because
  // of an error.
  std::vector<std::string> Listed(const projects::ProjectServices& services,
                                  const std::string& status) {
    Result<projects::ProjectList> list = services.Lifecycle().ListProjectsByStatus(ctx_, status);
    PLUVO_EXPECT_OK(list);
    std::vector<std::string> ids;
    if (list.ok()) {
      for (const projects::Project& p : list->projects) ids.push_back(p.id);
    }
    return ids;
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  repository::resources::WorkspaceRepositories repos_;
  std::shared_ptr<const projects::ProjectRecordStore> records_;
  std::vector<std::shared_ptr<Service>> services_;
};

TEST_P(HostedProjectsTest, AProjectOfOneInstanceIsChangedThroughAnother) {
  auto a = Instance("alpha");
  auto b = Instance("bravo");
  // The id argument is empty here, so the id used from now on is taken from the result.
  Result<projects::Project> created =
      a->Lifecycle().CreateProject(ctx_, "", {.name = "夜市", .description = "短剧"});
  PLUVO_ASSERT_OK(created);
  const std::string id = created->id;
  // The second instance was started before the project existed, so it has to pick the project up
  // while running, not just at start-up.
  EXPECT_EQ(Listed(*b, "active"), std::vector<std::string>{id});
  // The manifest lives in the database only: a copy on one instance's disk would go stale.
  const std::string alpha_files = dir_.path() + "/alpha/projects/" + id;
  EXPECT_FALSE(Exists(alpha_files));

  // Configuration written on one instance reads back on the other.
  projects::ProjectConfigPatchInput patch;
  // The patch sets nothing but the category defaults; emplace creates the overview part so that
  // there is something to assign into.
  patch.overview.emplace().category_defaults =
      std::map<std::string, std::string>{{"scene", "preset-a"}};
  Result<projects::ProjectConfigMutationResult> saved =
      b->Config().SaveProjectConfigPatchInput(ctx_, id, patch);
  PLUVO_ASSERT_OK(saved);
  EXPECT_TRUE(saved->changed);
  // The packs are deliberately not in alphabetical order: the check below expects pack-b before
  // pack-a, so sorting them on the way would fail.
  Result<projects::ProjectConfigMutationResult> packs =
      a->Config().SaveProjectPromptPackConfig(ctx_, id, {"custom", {"pack-b", "pack-a"}});
  PLUVO_ASSERT_OK(packs);
  // Both edits must be present, the defaults saved through b and the packs saved through a. If a
  // had written back a configuration it held from before b's save, the defaults would be lost
  // here.
  Result<projects::ProjectConfig> config = b->Config().LoadProjectConfig(ctx_, id);
  PLUVO_ASSERT_OK(config);
  EXPECT_EQ(config->name, "夜市");
  EXPECT_EQ(config->created_at, created->created_at);
  EXPECT_EQ(config->overview.category_defaults,
            (std::map<std::string, std::string>{{"scene", "preset-a"}}));
  EXPECT_EQ(config->prompt_packs.mode, "custom");
  EXPECT_EQ(config->prompt_packs.enabled_pack_ids, (std::vector<std::string>{"pack-b", "pack-a"}));

  // Rename on the instance that never had the files; the manifest follows the registry.
  Result<projects::ProjectChange> renamed = b->Lifecycle().UpdateProject(ctx_, id, {"新名字"});
  PLUVO_ASSERT_OK(renamed);
  EXPECT_TRUE(renamed->changed);
  config = a->Config().LoadProjectConfig(ctx_, id);
  PLUVO_ASSERT_OK(config);
  EXPECT_EQ(config->name, "新名字");
  // The rename must change the name alone and leave the earlier configuration in place.
  EXPECT_EQ(config->overview.category_defaults,
            (std::map<std::string, std::string>{{"scene", "preset-a"}}));

  // The brief saved on one reads back on the other.
  projects::ProjectBriefPatch brief;
  brief.genre = "悬疑";
  PLUVO_ASSERT_OK(b->Brief().SaveProjectBriefPatchInput(ctx_, id, brief));
  Result<projects::ProjectBrief> read = a->Brief().LoadProjectBrief(ctx_, id);
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->genre, "悬疑");

  Result<projects::ProjectChange> archived = b->Lifecycle().ArchiveProject(ctx_, id);
  PLUVO_ASSERT_OK(archived);
  EXPECT_TRUE(archived->changed);
  EXPECT_EQ(Listed(*a, "archived"), std::vector<std::string>{id});
  Result<projects::ProjectChange> restored = b->Lifecycle().RestoreProject(ctx_, id);
  PLUVO_ASSERT_OK(restored);
  EXPECT_TRUE(restored->changed);

  // Neither the edits nor archiving and restoring may have created the project's directory.
  EXPECT_FALSE(Exists(alpha_files));

  // Trashed where files are (an agent's working files, say), restored and trashed again
  // where they are not, and deleted for good from the first.
  std::filesystem::create_directories(alpha_files + "/work");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the project is trashed.
  std::ofstream(alpha_files + "/work/notes.md") << "草稿\n";
  Result<projects::ProjectChange> trashed = a->Lifecycle().DeleteProject(ctx_, id);
  PLUVO_ASSERT_OK(trashed);
  EXPECT_TRUE(trashed->changed);
  // Trashing through the instance that has the files must also take them out of its projects
  // directory.
  EXPECT_FALSE(Exists(alpha_files));
  EXPECT_EQ(Listed(*b, "trashed"), std::vector<std::string>{id});
  restored = b->Lifecycle().RestoreProject(ctx_, id);
  PLUVO_ASSERT_OK(restored);
  EXPECT_TRUE(restored->changed);
  EXPECT_EQ(Listed(*a, "active"), std::vector<std::string>{id});
  trashed = b->Lifecycle().DeleteProject(ctx_, id);
  PLUVO_ASSERT_OK(trashed);
  EXPECT_TRUE(trashed->changed);
  Result<projects::ProjectChange> gone = a->Lifecycle().PermanentlyDeleteProject(ctx_, id);
  PLUVO_ASSERT_OK(gone);
  EXPECT_TRUE(gone->changed);
  EXPECT_TRUE(Listed(*b, "all").empty());
  // Permanent deletion must clear the side tables too, not just hide the project from the lists.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_manifests"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_deletions"), 0);
  EXPECT_FALSE(Exists(dir_.path() + "/bravo/projects/" + id));
}

TEST_P(HostedProjectsTest, AnInstanceOnAnEmptyNewDirectorySeesAndChangesEverything) {
  auto a = Instance("alpha");
  Result<projects::ProjectMutationOutput> created =
      a->Metadata().CreateProjectMetadata(ctx_, {.name = "夜市", .operation_id = "op-create"});
  PLUVO_ASSERT_OK(created);
  projects::ProjectConfigPatchInput patch;
  patch.overview.emplace().category_defaults =
      std::map<std::string, std::string>{{"scene", "preset-a"}};
  PLUVO_ASSERT_OK(a->Config().SaveProjectConfigPatchInput(ctx_, created->project.id, patch));

  // Started only after all the writes above and without the usual layout, so nothing on its disk
  // can supply the project.
  auto fresh = Instance("fresh", /*empty=*/true);
  const std::string id = created->project.id;
  EXPECT_EQ(Listed(*fresh, "active"), std::vector<std::string>{id});
  Result<projects::ProjectConfig> config = fresh->Config().LoadProjectConfig(ctx_, id);
  PLUVO_ASSERT_OK(config);
  EXPECT_EQ(config->overview.category_defaults,
            (std::map<std::string, std::string>{{"scene", "preset-a"}}));

  // The operation records are the deployment's: a retry on another instance replays.
  Result<projects::ProjectMutationOutput> again =
      fresh->Metadata().CreateProjectMetadata(ctx_, {.name = "夜市", .operation_id = "op-create"});
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(again->replayed);
  // The same id shows that the retry returned the first project instead of making a second one
  // with the same name.
  EXPECT_EQ(again->project.id, id);

  // The expected version is the one from the create, so the configuration patch saved since then
  // must not have made it out of date.
  projects::ProjectUpdateInput update{.project_id = id,
                                      .expected_version = created->project.version,
                                      .name = std::string("新名字"),
                                      .operation_id = "op-rename"};
  Result<projects::ProjectMutationOutput> changed =
      fresh->Metadata().UpdateProjectMetadata(ctx_, update);
  PLUVO_ASSERT_OK(changed);
  EXPECT_FALSE(changed->replayed);
  // The same input is sent again, old expected version included, to the instance that did not
  // carry out the rename. It has to recognise op-rename and answer with a replay.
  Result<projects::ProjectMutationOutput> replayed =
      a->Metadata().UpdateProjectMetadata(ctx_, update);
  PLUVO_ASSERT_OK(replayed);
  EXPECT_TRUE(replayed->replayed);
  config = a->Config().LoadProjectConfig(ctx_, id);
  PLUVO_ASSERT_OK(config);
  EXPECT_EQ(config->name, "新名字");

  // Nothing of it went into files of either instance.
  EXPECT_FALSE(Exists(dir_.path() + "/alpha/.quorvel-pluvo/project-operations"));
  EXPECT_FALSE(Exists(dir_.path() + "/fresh/.quorvel-pluvo/project-operations"));
  // Four calls were made with two operation ids, op-create and op-rename, each sent once to either
  // instance. The retries add no rows, which leaves two.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_operation_records"), 2);
}

TEST_P(HostedProjectsTest, ADirectoryLeftOnDiskDoesNotBringADeletedProjectBack) {
  auto a = Instance("alpha");
  // The id is given explicitly so that the directory built below matches the project.
  Result<projects::Project> created = a->Lifecycle().CreateProject(ctx_, "kept", {.name = "夜市"});
  PLUVO_ASSERT_OK(created);
  // The directory an earlier release laid out on this instance, manifest included.
  const std::string kept = dir_.path() + "/alpha/projects/kept";
  std::filesystem::create_directories(kept);
  PLUVO_ASSERT_OK(projects::EnsureProjectManifestFile(kept + "/project.media.json", *created));
  // Another instance deletes the project; this instance's copy of its files stays.
  auto b = Instance("bravo");
  // The project is trashed first and then deleted for good, both through the instance without the
  // files.
  PLUVO_ASSERT_OK(b->Lifecycle().DeleteProject(ctx_, "kept"));
  PLUVO_ASSERT_OK(b->Lifecycle().PermanentlyDeleteProject(ctx_, "kept"));
  // Fatal on purpose: if the leftover manifest were gone, the empty list below would prove
  // nothing.
  ASSERT_TRUE(Exists(kept + "/project.media.json"));

  // A second start on the same directory, with the leftover manifest in place when the service
  // comes up.
  auto again = Instance("alpha");
  EXPECT_TRUE(Listed(*again, "all").empty());
}

// The manifest is stored with the project's row: when its write fails the create fails and
// leaves no project behind, even when nothing more could be written after (the database's
// connections all taken), so a create answered as failed is not listed after.
TEST_P(HostedProjectsTest, ACreateWhoseManifestIsNotStoredLeavesNoProject) {
  auto a = Instance("alpha");
  PLUVO_ASSERT_OK(db_->Exec(ctx_, R"(
      CREATE FUNCTION write_fault() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'write refused'; END $$)"));
  // Refuses every manifest row, so the create fails at that write.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TRIGGER manifest_fault BEFORE INSERT ON project_manifests "
                            "FOR EACH ROW EXECUTE FUNCTION write_fault()"));
  // Refuses deletes as well, so a create that stored the project and then tried to remove it after
  // the failure would leave its row behind. Rolling back one transaction that covers both rows
  // does not fire this trigger.
  PLUVO_ASSERT_OK(db_->Exec(ctx_,
                            "CREATE TRIGGER delete_fault BEFORE DELETE ON projects "
                            "FOR EACH ROW EXECUTE FUNCTION write_fault()"));
  Result<projects::Project> refused = a->Lifecycle().CreateProject(ctx_, "lost", {.name = "夜市"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Listed(*a, "all").empty());
  // The table is counted directly as well, since a row could be stored and still not be listed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), 0);
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "DROP TRIGGER manifest_fault ON project_manifests"));
  PLUVO_ASSERT_OK(db_->Exec(ctx_, "DROP TRIGGER delete_fault ON projects"));
  // The same id is used again: the refused attempt must not have left anything that still claims
  // it.
  PLUVO_ASSERT_OK(a->Lifecycle().CreateProject(ctx_, "lost", {.name = "夜市"}));
  EXPECT_EQ(Listed(*a, "all"), std::vector<std::string>{"lost"});
}

TEST_P(HostedProjectsTest, EveryInstanceTakesTheWorkspaceIdOfTheFirstStart) {
  const repository::projects::HostedRecordRepository records(db_);
  auto manifest_id = [&](const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name + "/media.workspace.json");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    workspacepaths::WorkspaceManifestFile manifest;
    PLUVO_EXPECT_OK(json::UnmarshalComplete(text, &manifest));
    return manifest.workspace_id;
  };
  // The first round records alpha's id for the deployment. In the second, bravo must return
  // workspace-alpha and have it in its own manifest file; in the third, alpha starts again and
  // must still have the same id.
  for (const std::string name : {"alpha", "bravo", "alpha"}) {
    PLUVO_ASSERT_OK(workspacepaths::EnsureWorkspaceLayout(dir_.path() + "/" + name));
    Result<std::string> id = AdoptDeploymentWorkspaceID(ctx_, dir_.path() + "/" + name, records);
    PLUVO_ASSERT_OK(id);
    EXPECT_EQ(*id, "workspace-alpha") << name;
    EXPECT_EQ(manifest_id(name), "workspace-alpha") << name;
  }
  // Three adoptions share a single row, so later starts read the id and do not add their own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM deployment_workspace"), 1);
}

// PostgreSQL is the one engine listed; the fault triggers above are written in its plpgsql
// language.
INSTANTIATE_TEST_SUITE_P(Engines, HostedProjectsTest, ::testing::Values(TestEngine::kPostgres),
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::workspacestate
