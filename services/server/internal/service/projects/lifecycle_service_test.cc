// Creating, renaming, archiving and listing projects with real directories and a real
// registry on both engines, the refusals of each, and the order in which an operation
// takes the history suspension, the service lock and the asset suspension.
#include "services/server/internal/service/projects/lifecycle_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/platform/fsutil/dir_sync.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/projects/create_pending_marker.h"
#include "services/server/internal/service/projects/directory_move.h"
#include "services/server/internal/service/projects/lifecycle_test_support.h"
#include "services/server/internal/service/projects/manifest.h"
#include "services/server/internal/service/projects/unfinished_project_dir.h"

namespace pluvo::service::projects {
namespace {

using repository::projects::kStorageModeDocumentDB;
using repository::projects::kStorageModeLegacyFiles;
using repository::projects::WorkspaceProjectModel;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;

class CreateTest : public testing::LifecycleTest {};
INSTANTIATE_TEST_SUITE_P(Engines, CreateTest, kEngines, EngineName);

TEST_P(CreateTest, LaysOutTheManagedDirectoryAndRegistersIt) {
  Project p = Create("night-market", "  夜市  ");
  const std::string dir = ProjectsDir() + "/night-market";
  EXPECT_EQ(p.id, "night-market");
  EXPECT_EQ(p.name, "夜市");
  EXPECT_EQ(p.description, "短剧");
  EXPECT_EQ(p.storage_mode, kStorageModeDocumentDB);
  EXPECT_FALSE(p.read_only);
  EXPECT_EQ(p.status, "");  // the returned record carries no status
  EXPECT_EQ(p.project_dir, dir);
  EXPECT_EQ(p.relative_dir, "projects/night-market");
  EXPECT_FALSE(p.created_at.empty());
  EXPECT_EQ(p.created_at, p.updated_at);

  Result<ProjectManifestFile> manifest = ReadProjectManifestFile(dir + "/project.media.json");
  PLUVO_ASSERT_OK(manifest);
  EXPECT_EQ(manifest->project_id, "night-market");
  EXPECT_EQ(manifest->name, "夜市");
  // The creation is finished: nothing marks it pending any more.
  EXPECT_FALSE(Exists(dir + "/.quorvel-pluvo/project-create-pending"));

  WorkspaceProjectModel row = Row("night-market");
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.category, "agent");
  EXPECT_EQ(row.storage_mode, kStorageModeDocumentDB);
  EXPECT_EQ(row.project_dir, dir);
}

TEST_P(CreateTest, EmptyIdAndBlankNameAreFilledIn) {
  Result<Project> p = service_->CreateProject(ctx_, " ** ", {.name = " "});
  PLUVO_ASSERT_OK(p);
  ASSERT_TRUE(strings::HasPrefix(p->id, "project-")) << p->id;
  const std::string digits = p->id.substr(8);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << p->id;
  // The fallback name is the last element of the managed directory.
  EXPECT_EQ(p->name, p->id);
  EXPECT_EQ(Row(p->id).name, p->id);
}

TEST_P(CreateTest, Refusals) {
  Create("taken");
  struct Case {
    std::string name;
    std::string id;
    CreateWorkspaceProjectRequest request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"registered id", "taken", {.name = "x"}, "project already exists"},
      {"any projectDir",
       "p1",
       {.name = "x", .project_dir = "/elsewhere"},
       "projectDir: 新项目使用应用管理的目录，已有目录请通过打开旧项目入口查看"},
      {"even the managed one",
       "p2",
       {.name = "x", .project_dir = ProjectsDir() + "/p2"},
       "projectDir: 新项目使用应用管理的目录，已有目录请通过打开旧项目入口查看"},
  };
  for (const Case& c : cases) {
    Result<Project> p = service_->CreateProject(ctx_, c.id, c.request);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().Message(), c.message) << c.name;
  }
  EXPECT_EQ(Entries(ProjectsDir()), std::vector<std::string>{"taken"});
}

// A name or description whose manifest the reader would refuse is refused before anything
// exists; a rename to one leaves registry and manifest as they were, and the project keeps
// working.
TEST_P(CreateTest, TooLargeToStoreIsRefusedAndWritesNothing) {
  const std::string huge((4 << 20) + (1 << 19), 'n');
  for (const CreateWorkspaceProjectRequest& request :
       {CreateWorkspaceProjectRequest{.name = huge},
        CreateWorkspaceProjectRequest{.name = "x", .description = huge}}) {
    Result<Project> p = service_->CreateProject(ctx_, "big", request);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(Is(p.error(), ErrProjectManifestTooLarge)) << p.error().Message();
  }
  EXPECT_TRUE(Entries(ProjectsDir()).empty());
  EXPECT_EQ(Row("big").id, "");

  Create("p1", "旧名");
  const std::string manifest = ProjectsDir() + "/p1/project.media.json";
  const std::string before = Slurp(manifest);
  const WorkspaceProjectModel row = Row("p1");
  Result<ProjectChange> renamed = service_->UpdateProject(ctx_, "p1", {.name = huge});
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(Is(renamed.error(), ErrProjectManifestTooLarge)) << renamed.error().Message();
  EXPECT_EQ(Row("p1").name, "旧名");
  EXPECT_EQ(Row("p1").updated_at, row.updated_at);
  EXPECT_EQ(Slurp(manifest), before);

  ProjectChange back = MustChange(service_->UpdateProject(ctx_, "p1", {.name = "新名"}));
  EXPECT_EQ(back.project.name, "新名");
  EXPECT_EQ(ReadProjectManifestFile(manifest)->name, "新名");
}

TEST_P(CreateTest, ForeignFilesInTheManagedDirectoryAreRefusedAndKept) {
  WriteText(ProjectsDir() + "/busy/notes.txt", "mine");
  Result<Project> p = service_->CreateProject(ctx_, "busy", {.name = "x"});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), ErrProjectDirectoryNotEmpty)) << p.error().Message();
  EXPECT_EQ(Slurp(ProjectsDir() + "/busy/notes.txt"), "mine");
  EXPECT_EQ(Entries(ProjectsDir() + "/busy"), std::vector<std::string>{"notes.txt"});
}

// The registry insert fails after the directory was laid out: the directory goes again,
// so nothing is left that start-up recovery could register as a read-only project.
TEST_P(CreateTest, FailedInsertRemovesTheDirectory) {
  InjectFault("projects", "INSERT");
  Result<Project> p = service_->CreateProject(ctx_, "ghost", {.name = "幽灵"});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(strings::HasPrefix(p.error().Message(), "saving project ghost: "))
      << p.error().Message();
  EXPECT_FALSE(Exists(ProjectsDir() + "/ghost"));
  EXPECT_TRUE(Row("ghost").id.empty());

  // The same creation succeeds once the registry works again.
  DropFaults();
  EXPECT_EQ(Create("ghost").id, "ghost");
}

// When even the removal fails, the directory keeps the create-pending marker, which
// start-up recovery honours by leaving the directory unregistered.
TEST_P(CreateTest, FailedInsertAndRemovalLeaveTheMarker) {
  InjectFault("projects", "INSERT");
  internal::ScopedDirectoryMoveHooksForTesting hooks(
      {.remove_all = [](const std::string&) { return EIO; }});
  Result<Project> p = service_->CreateProject(ctx_, "ghost", {.name = "幽灵"});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(strings::Contains(p.error().Message(), "saving project ghost: "));
  EXPECT_TRUE(strings::Contains(p.error().Message(),
                                "removing project directory " + ProjectsDir() + "/ghost failed"))
      << p.error().Message();
  Result<bool> marked = ProjectCreatePendingMarkerExists(ProjectsDir() + "/ghost");
  PLUVO_ASSERT_OK(marked);
  EXPECT_TRUE(*marked);
  EXPECT_TRUE(Exists(ProjectsDir() + "/ghost/project.media.json"));

  // A retry of the same creation finishes it in the directory left behind.
  DropFaults();
  EXPECT_EQ(Create("ghost").id, "ghost");
  EXPECT_FALSE(*ProjectCreatePendingMarkerExists(ProjectsDir() + "/ghost"));
}

// A removal that ends midway after the marker went, as a kill would end it, leaves nothing
// under the project's name, where start-up would take the rest for a finished project.
TEST_P(CreateTest, ARemovalEndingMidwayLeavesNothingUnderTheName) {
  InjectFault("projects", "INSERT");
  internal::ScopedDirectoryMoveHooksForTesting hooks({.remove_all = [](const std::string& path) {
    std::filesystem::remove_all(path + "/.quorvel-pluvo");
    return EIO;
  }});
  Result<Project> p = service_->CreateProject(ctx_, "ghost", {.name = "幽灵"});
  ASSERT_FALSE(p.ok());
  EXPECT_FALSE(Exists(ProjectsDir() + "/ghost"));
  std::vector<std::string> left = Entries(ProjectsDir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsUnfinishedProjectDirName(left[0])) << left[0];
}

class RenameArchiveTest : public testing::LifecycleTest {
 protected:
  void MakeLegacy(const std::string& id) {
    ExecAll({"UPDATE projects SET storage_mode = '" + std::string(kStorageModeLegacyFiles) +
             "' WHERE id = '" + id + "'"});
  }
};
INSTANTIATE_TEST_SUITE_P(Engines, RenameArchiveTest, kEngines, EngineName);

TEST_P(RenameArchiveTest, RenameUpdatesRegistryAndManifest) {
  Create("p1", "旧名");
  const std::string manifest = ProjectsDir() + "/p1/project.media.json";
  ProjectChange c = MustChange(service_->UpdateProject(ctx_, "p1", {.name = " 新名 "}));
  EXPECT_EQ(c.project.name, "新名");
  EXPECT_EQ(c.project.status, "active");
  EXPECT_EQ(Row("p1").name, "新名");
  EXPECT_EQ(ReadProjectManifestFile(manifest)->name, "新名");
  EXPECT_EQ(ReadProjectManifestFile(manifest)->description, "短剧");
}

TEST_P(RenameArchiveTest, RenameToTheSameNameStillRewritesTheManifest) {
  Create("p1", "同名");
  const std::string manifest = ProjectsDir() + "/p1/project.media.json";
  const std::string before_updated = FormatRFC3339Nano(Row("p1").updated_at);
  ProjectChange c = MustChange(service_->UpdateProject(ctx_, "p1", {.name = "同名"}));
  EXPECT_EQ(c.project.name, "同名");
  // The metadata rewrite is two-space indented with mode 0600, unlike the tab-indented
  // file the layout wrote.
  EXPECT_TRUE(strings::Contains(Slurp(manifest), "\n  \"name\": \"同名\"")) << Slurp(manifest);
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FormatRFC3339Nano(Row("p1").updated_at), before_updated);
}

TEST_P(RenameArchiveTest, Refusals) {
  Create("trashed");
  MustChange(service_->DeleteProject(ctx_, "trashed"));
  Create("legacy");
  MakeLegacy("legacy");
  Create("ok");

  Result<ProjectChange> blank = service_->UpdateProject(ctx_, "ok", {.name = "  "});
  EXPECT_TRUE(Is(blank.error(), ErrProjectNameRequired));
  EXPECT_EQ(blank.error().Message(), "project name is required");

  EXPECT_TRUE(
      Is(service_->UpdateProject(ctx_, "trashed", {.name = "x"}).error(), ErrProjectInTrash));
  EXPECT_TRUE(Is(service_->ArchiveProject(ctx_, "trashed").error(), ErrProjectInTrash));
  EXPECT_EQ(Row("trashed").name, "夜市");

  EXPECT_TRUE(Is(service_->UpdateProject(ctx_, "legacy", {.name = "x"}).error(),
                 domain::ErrLegacyProjectReadOnly));
  EXPECT_TRUE(
      Is(service_->ArchiveProject(ctx_, "legacy").error(), domain::ErrLegacyProjectReadOnly));

  // An unknown id fails in the writability check with the storage layer's not-found error.
  EXPECT_TRUE(repository::IsRecordNotFound(service_->ArchiveProject(ctx_, "nope").error()));
  EXPECT_TRUE(
      repository::IsRecordNotFound(service_->UpdateProject(ctx_, "nope", {.name = "x"}).error()));
}

TEST_P(RenameArchiveTest, ArchiveTouchesNoFile) {
  Create("p1");
  const std::string dir = ProjectsDir() + "/p1";
  const std::string manifest_before = Slurp(dir + "/project.media.json");
  ProjectChange c = MustChange(service_->ArchiveProject(ctx_, "p1"));
  EXPECT_EQ(c.project.status, "archived");
  EXPECT_FALSE(c.project.archived_at.empty());
  EXPECT_EQ(c.project.project_dir, dir);
  EXPECT_EQ(Slurp(dir + "/project.media.json"), manifest_before);
  // Archiving again keeps it archived.
  EXPECT_EQ(MustChange(service_->ArchiveProject(ctx_, "p1")).project.status, "archived");
}

// What a crash must not lose: the marker before the manifest it guards is written, and
// every entry the creation made before the registry row that points at them exists.
TEST_P(CreateTest, EachNewEntryIsFlushedToItsDirectoryBeforeTheProjectIsRegistered) {
  const std::string dir = ProjectsDir() + "/durable";
  // A flushed directory with what existed when it was flushed.
  struct Flush {
    std::string dir;
    bool marker, manifest, registered;
    bool operator==(const Flush&) const = default;
  };
  std::vector<Flush> flushes;
  {
    platform::fsutil::DirSyncRecorder syncs([&](const std::string& d) {
      // The directory is made under an unfinished name and renamed into place marked.
      std::string shown = d;
      std::string project = dir;
      if (strings::HasPrefix(d, ProjectsDir() + "/")) {
        const std::string below = d.substr(ProjectsDir().size() + 1);
        const std::string first = below.substr(0, below.find('/'));
        if (IsUnfinishedProjectDirName(first)) {
          project = ProjectsDir() + "/" + first;
          shown = "<unfinished>" + d.substr(project.size());
        }
      }
      flushes.push_back({shown, Exists(project + "/.quorvel-pluvo/project-create-pending"),
                         Exists(dir + "/project.media.json"), !Row("durable").id.empty()});
    });
    Create("durable");
  }
  const std::vector<Flush> want = {
      {"<unfinished>/.quorvel-pluvo", true, false, false},  // the marker's entry
      {"<unfinished>", true, false, false},                 // the metadata directory's
      {ProjectsDir(), false, false, false},  // the unfinished directory's: nothing named yet
      {ProjectsDir(), true, false, false},   // its rename into place
      {dir, true, true, false},              // the manifest's rename
  };
  ASSERT_EQ(flushes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flushes[i].dir, want[i].dir);
    EXPECT_EQ(flushes[i], want[i]);
  }
}

class ListTest : public testing::LifecycleTest {};
INSTANTIATE_TEST_SUITE_P(Engines, ListTest, kEngines, EngineName);

TEST_P(ListTest, EmptyWorkspaceListsAnEmptyArray) {
  Result<ProjectList> list = service_->ListProjects(ctx_);
  PLUVO_ASSERT_OK(list);
  EXPECT_EQ(list->workspace_dir, workspace_);
  EXPECT_EQ(list->database_path, workspace_ + "/.quorvel-pluvo/db/app.db");
  Result<std::string> text = json::Marshal(*list);
  PLUVO_ASSERT_OK(text);
  EXPECT_TRUE(strings::Contains(*text, "\"projects\":[]")) << *text;
}

TEST_P(ListTest, StatusFiltersAndDocumentCounts) {
  Create("active-1");
  Create("archived-1");
  MustChange(service_->ArchiveProject(ctx_, "archived-1"));
  Create("trashed-1");
  MustChange(service_->DeleteProject(ctx_, "trashed-1"));
  // The overview is the project's own page, not one of its documents.
  StoreDocuments("active-1", {"overview", "d1", "d2"});
  StoreDocuments("archived-1", {"d1", "d2"});
  StoreDocuments("trashed-1", {"d1"});
  // A database project's count never comes from loading its documents.
  service_->SetProjectDocumentLoader(
      [](const Context&,
         std::string_view id) -> Result<std::vector<documentrecords::WorkspaceDocument>> {
        ADD_FAILURE() << "documents of " << id << " loaded to count them";
        return Error("not to be loaded");
      });

  auto ids = [&](std::string_view status) {
    Result<ProjectList> list = service_->ListProjectsByStatus(ctx_, status);
    PLUVO_EXPECT_OK(list) << status;
    std::vector<std::string> out;
    if (!list.ok()) return out;
    for (const Project& p : list->projects) {
      out.push_back(p.id + ":" + std::to_string(p.document_count));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("active"), std::vector<std::string>{"active-1:2"});
  EXPECT_EQ(ids("bogus"), std::vector<std::string>{"active-1:2"});
  EXPECT_EQ(ids("archived"), std::vector<std::string>{"archived-1:2"});
  EXPECT_EQ(ids("trashed"), std::vector<std::string>{"trashed-1:1"});
  EXPECT_EQ(ids("all"), (std::vector<std::string>{"active-1:2", "archived-1:2", "trashed-1:1"}));

  // Counting fails: a trashed project is listed without a count, any other fails the list.
  ExecAll({"ALTER TABLE document_contents RENAME TO document_contents_gone"});
  EXPECT_EQ(ids("trashed"), std::vector<std::string>{"trashed-1:0"});
  Result<ProjectList> failing = service_->ListProjects(ctx_);
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(strings::HasPrefix(failing.error().Message(), "counting project documents: "))
      << failing.error().Message();
}

// A legacy project's documents are its files: only loading them counts them, and a
// failed load fails the list unless the project is in the trash.
TEST_P(ListTest, LegacyProjectsAreCountedByLoadingTheirDocuments) {
  WorkspaceProjectModel legacy;
  legacy.id = "legacy-1";
  legacy.name = "旧项目";
  legacy.status = "active";
  legacy.category = "agent";
  legacy.storage_mode = std::string(kStorageModeLegacyFiles);
  legacy.project_dir = workspace_ + "/old/legacy-1";
  legacy.created_at = legacy.updated_at = Time::Now();
  PLUVO_ASSERT_OK(repo_->RegisterExistingProject(ctx_, legacy));
  Create("db-1");
  StoreDocuments("db-1", {"d1"});
  std::vector<std::string> loaded;
  service_->SetProjectDocumentLoader(
      [&](const Context&,
          std::string_view id) -> Result<std::vector<documentrecords::WorkspaceDocument>> {
        loaded.emplace_back(id);
        std::vector<documentrecords::WorkspaceDocument> docs(3);
        docs[0].id = "overview";
        docs[1].id = "a";
        docs[2].id = "b";
        return docs;
      });
  Result<ProjectList> list = service_->ListProjects(ctx_);
  PLUVO_ASSERT_OK(list);
  std::vector<std::string> counts;
  for (const Project& p : list->projects) {
    counts.push_back(p.id + ":" + std::to_string(p.document_count));
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::string>{"db-1:1", "legacy-1:2"}));
  EXPECT_EQ(loaded, std::vector<std::string>{"legacy-1"});

  service_->SetProjectDocumentLoader(
      [](const Context&,
         std::string_view) -> Result<std::vector<documentrecords::WorkspaceDocument>> {
        return Error("documents unavailable");
      });
  Result<ProjectList> failing = service_->ListProjects(ctx_);
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Message(), "counting project documents: documents unavailable");
}

// The encoded listing is the listing's own encoding byte for byte, whether it was kept or
// read anew, and a change by anyone (this service, a statement on the database, another
// instance on its own connections) shows in the next listing.
class EncodedListTest : public testing::LifecycleTest {
 protected:
  // What ListProjectsByStatus answers, encoded as an answer shows it.
  std::string Fresh(const LifecycleService& service, std::string_view status, bool without) {
    Result<ProjectList> list = service.ListProjectsByStatus(ctx_, status);
    PLUVO_EXPECT_OK(list);
    if (!list.ok()) return "";
    if (without) LeaveOutServerPaths(*list);
    Result<std::string> json = json::MarshalChecked(*list);
    PLUVO_EXPECT_OK(json);
    return json.ok() ? *json : "";
  }

  std::shared_ptr<const std::string> Encoded(const LifecycleService& service,
                                             std::string_view status, bool without) {
    Result<EncodedProjectList> list = service.ListProjectsJSON(ctx_, status, without);
    PLUVO_EXPECT_OK(list);
    return list.ok() ? list->json : std::make_shared<const std::string>();
  }

  // Every status word and both forms answer what a fresh listing encodes, twice over.
  void ExpectEveryListingCurrent(const LifecycleService& service) {
    for (std::string_view status : {"", "active", "archived", "trashed", "all", "bogus"}) {
      for (bool without : {false, true}) {
        SCOPED_TRACE(std::string(status) + (without ? " without paths" : " with paths"));
        const std::string want = Fresh(service, status, without);
        EXPECT_EQ(*Encoded(service, status, without), want);
        EXPECT_EQ(*Encoded(service, status, without), want);
      }
    }
  }

  // Another instance of the service on the same database, over connections of its own.
  std::unique_ptr<LifecycleService> OtherInstance() {
    Result<std::shared_ptr<sqldb::DB>> db =
        GetParam() == TestEngine::kSQLite
            ? repository::OpenSQLite(ctx_, dir_.path() + "/app.db")
            : repository::OpenPostgres(
                  ctx_,
                  config::DatabaseConfig{.driver = config::kDriverPostgres, .dsn = pg_->url()});
    PLUVO_EXPECT_OK(db);
    if (!db.ok()) return nullptr;
    other_db_ = *db;
    return std::make_unique<LifecycleService>(workspace_,
                                              repository::projects::WorkspaceRepository(*db));
  }

  void TearDown() override {
    if (other_db_) {
      PLUVO_EXPECT_OK(other_db_->Close());
    }
    LifecycleTest::TearDown();
  }

  std::shared_ptr<sqldb::DB> other_db_;
};
INSTANTIATE_TEST_SUITE_P(Engines, EncodedListTest, kEngines, EngineName);

TEST_P(EncodedListTest, AnswersTheListingAsItIsNowAfterEveryKindOfChange) {
  Create("p-1", "夜市 <一>");
  Create("p-2", "雨巷 & 灯");
  Create("p-3");
  MustChange(service_->ArchiveProject(ctx_, "p-3"));
  StoreDocuments("p-1", {"overview", "d1"});
  ExpectEveryListingCurrent(*service_);

  UpdateWorkspaceProjectRequest rename;
  rename.name = "夜市 第二集";
  MustChange(service_->UpdateProject(ctx_, "p-1", rename));
  ExpectEveryListingCurrent(*service_);
  EXPECT_TRUE(strings::Contains(*Encoded(*service_, "", false), "夜市 第二集"));

  // A document written by the document store changes a count, and no project row.
  StoreDocuments("p-2", {"d1", "d2"});
  ExpectEveryListingCurrent(*service_);

  MustChange(service_->DeleteProject(ctx_, "p-2"));
  ExpectEveryListingCurrent(*service_);

  // A rename through another instance, which shares nothing with this one but the
  // database.
  const std::string before = *Encoded(*service_, "archived", false);
  std::unique_ptr<LifecycleService> other = OtherInstance();
  ASSERT_NE(other, nullptr);
  rename.name = "改名于另一实例";
  MustChange(other->UpdateProject(ctx_, "p-3", rename));
  const std::string after = *Encoded(*service_, "archived", false);
  EXPECT_NE(after, before);
  EXPECT_TRUE(strings::Contains(after, "改名于另一实例")) << after;
  ExpectEveryListingCurrent(*service_);
}

TEST_P(EncodedListTest, KeepsTheEncodingOnlyWhileNothingChanged) {
  if (GetParam() != TestEngine::kSQLite) {
    // A PostgreSQL mark moves with any transaction of the server, which the other tests
    // on the test server run at any time.
    GTEST_SKIP() << "whether a listing is kept depends on the whole server's traffic";
  }
  Create("p-1");
  std::shared_ptr<const std::string> first = Encoded(*service_, "", false);
  EXPECT_EQ(Encoded(*service_, "", false), first) << "an unchanged listing is encoded again";
  EXPECT_NE(Encoded(*service_, "", true), first);
  ExecAll({"UPDATE projects SET name = 'changed' WHERE id = 'p-1'"});
  std::shared_ptr<const std::string> changed = Encoded(*service_, "", false);
  EXPECT_NE(changed, first);
  EXPECT_TRUE(strings::Contains(*changed, "\"changed\"")) << *changed;
}

// A project whose documents are files is counted from the disk on every listing, and an
// account-bound copy reads its own rows every time.
TEST_P(EncodedListTest, ListingsNoMarkCoversAreReadEveryTime) {
  WorkspaceProjectModel legacy;
  legacy.id = "legacy-1";
  legacy.name = "旧项目";
  legacy.status = "active";
  legacy.category = "agent";
  legacy.storage_mode = std::string(kStorageModeLegacyFiles);
  legacy.project_dir = workspace_ + "/old/legacy-1";
  legacy.created_at = legacy.updated_at = Time::Now();
  PLUVO_ASSERT_OK(repo_->RegisterExistingProject(ctx_, legacy));
  int files = 1;
  service_->SetProjectDocumentLoader(
      [&](const Context&,
          std::string_view) -> Result<std::vector<documentrecords::WorkspaceDocument>> {
        return std::vector<documentrecords::WorkspaceDocument>(static_cast<size_t>(files));
      });
  EXPECT_TRUE(strings::Contains(*Encoded(*service_, "", false), "\"documentCount\":1"));
  files = 3;
  EXPECT_TRUE(strings::Contains(*Encoded(*service_, "", false), "\"documentCount\":3"));

  ExecAll({"UPDATE projects SET owner_account_id = 'acct-1' WHERE id = 'legacy-1'"});
  const LifecycleService mine = service_->ForAccount("acct-1");
  const LifecycleService theirs = service_->ForAccount("acct-2");
  EXPECT_EQ(*Encoded(mine, "", false), Fresh(mine, "", false));
  EXPECT_EQ(*Encoded(theirs, "", false), Fresh(theirs, "", false));
  EXPECT_NE(Fresh(mine, "", false), Fresh(theirs, "", false));
}

// A workspace copied from /old/ws: its own registry finds the projects where the copy is,
// and one whose folder is not there is listed as missing, in both forms of the listing and
// only until the folder is back. A project the registry did not place anew is listed as it
// always was.
TEST_P(EncodedListTest, AProjectPlacedAnewWithoutItsFolderIsListedAsMissing) {
  for (const char* id : {"kept", "gone", "unmoved"}) Create(id);
  ExecAll({"UPDATE projects SET project_dir = REPLACE(project_dir, '" + workspace_ +
           "', '/old/ws') WHERE id <> 'unmoved'"});
  std::filesystem::remove_all(ProjectsDir() + "/gone");
  std::filesystem::remove_all(ProjectsDir() + "/unmoved");
  const LifecycleService owned(workspace_, repo_->OwnedByWorkspace(workspace_));

  auto missing = [&] {
    Result<ProjectList> list = owned.ListProjects(ctx_);
    PLUVO_EXPECT_OK(list);
    std::map<std::string, bool> out;
    for (const Project& p : list.value_or(ProjectList{}).projects) {
      EXPECT_EQ(p.project_dir, ProjectsDir() + "/" + p.id);
      out[p.id] = p.project_dir_missing;
    }
    return out;
  };
  EXPECT_EQ(missing(),
            (std::map<std::string, bool>{{"gone", true}, {"kept", false}, {"unmoved", false}}));
  EXPECT_EQ(*Encoded(owned, "", false), Fresh(owned, "", false));
  EXPECT_TRUE(strings::Contains(*Encoded(owned, "", true), "\"projectDirMissing\":true"));

  std::filesystem::create_directories(ProjectsDir() + "/gone");
  EXPECT_EQ(missing(),
            (std::map<std::string, bool>{{"gone", false}, {"kept", false}, {"unmoved", false}}));
  EXPECT_FALSE(strings::Contains(*Encoded(owned, "", false), "projectDirMissing"));
}

class ServiceStateTest : public testing::LifecycleTest {};
INSTANTIATE_TEST_SUITE_P(Engines, ServiceStateTest, kEngines, EngineName);

TEST_P(ServiceStateTest, InitialisationErrorComesFirst) {
  LifecycleService broken(workspace_, *repo_, Error("database failed to open"));
  LifecycleService missing(workspace_, std::nullopt);
  for (const LifecycleService* s : {&broken, &missing}) {
    const std::string want =
        s == &broken ? "database failed to open" : "workspace repository is nil";
    EXPECT_EQ(s->CreateProject(ctx_, "p", {.name = "x"}).error().Message(), want);
    EXPECT_EQ(s->ArchiveProject(ctx_, "p").error().Message(), want);
    EXPECT_EQ(s->DeleteProject(ctx_, "p").error().Message(), want);
    EXPECT_EQ(s->RestoreProject(ctx_, "p").error().Message(), want);
    EXPECT_EQ(s->PermanentlyDeleteProject(ctx_, "p").error().Message(), want);
    EXPECT_EQ(s->ListProjects(ctx_).error().Message(), want);
    EXPECT_EQ(s->RequireProjectWritable(ctx_, "p").Message(), want);
  }
  EXPECT_FALSE(Exists(ProjectsDir() + "/p"));
}

TEST_P(ServiceStateTest, AccountCopiesShareTheLockAndSeeOnlyTheirRows) {
  LifecycleService alice = service_->ForAccount("alice");
  LifecycleService bob = service_->ForAccount(" bob ");
  EXPECT_EQ(&alice.lock(), &service_->lock());
  EXPECT_EQ(&bob.lock(), &service_->lock());
  EXPECT_EQ(bob.account_id(), "bob");

  Result<Project> p = alice.CreateProject(ctx_, "alice-project", {.name = "A"});
  PLUVO_ASSERT_OK(p);
  EXPECT_EQ(Row("alice-project").owner_account_id, "alice");
  EXPECT_TRUE(repository::IsRecordNotFound(bob.ArchiveProject(ctx_, "alice-project").error()));
  EXPECT_TRUE(repository::IsRecordNotFound(bob.DeleteProject(ctx_, "alice-project").error()));
  EXPECT_TRUE(bob.ListProjectsByStatus(ctx_, "all")->projects.empty());
  EXPECT_EQ(alice.ListProjects(ctx_)->projects.size(), 1u);
  EXPECT_TRUE(Exists(ProjectsDir() + "/alice-project/project.media.json"));
}

// History is suspended outside the service lock, assets inside it; they are released in
// reverse order, and a failing suspension stops the operation before anything moves.
class SuspensionTest : public testing::LifecycleTest {
 protected:
  void Install(bool fail_history = false, bool fail_assets = false) {
    service_->SetProjectHistorySuspender(
        [this, fail_history](std::string_view id) -> Result<ReleaseFunc> {
          Record("history " + std::string(id) + Locked());
          if (fail_history) return Error("journal busy");
          return ReleaseFunc([this] { Record("history released" + Locked()); });
        });
    service_->SetProjectAssetSuspender(
        [this, fail_assets](std::string_view id) -> Result<ReleaseFunc> {
          Record("assets " + std::string(id) + Locked());
          if (fail_assets) return Error("catalog conflict");
          return ReleaseFunc([this] { Record("assets released" + Locked()); });
        });
  }
  // Whether the service lock is held at the moment of the call.
  std::string Locked() {
    if (service_->lock().try_lock()) {
      service_->lock().unlock();
      return "";
    }
    return " (locked)";
  }
  void Record(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};
INSTANTIATE_TEST_SUITE_P(Engines, SuspensionTest, kEngines, EngineName);

TEST_P(SuspensionTest, OrderAroundTrashAndRestore) {
  Create("p1");
  Install();
  MustChange(service_->DeleteProject(ctx_, "p1"));
  MustChange(service_->RestoreProject(ctx_, "p1"));
  const std::vector<std::string> once = {"history p1", "assets p1 (locked)",
                                         "assets released (locked)", "history released"};
  std::vector<std::string> want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(events_, want);

  // Archiving and renaming suspend nothing.
  events_.clear();
  MustChange(service_->ArchiveProject(ctx_, "p1"));
  MustChange(service_->UpdateProject(ctx_, "p1", {.name = "x"}));
  EXPECT_TRUE(events_.empty());
}

TEST_P(SuspensionTest, FailingSuspensionsStopBeforeAnythingMoves) {
  Create("p1");
  Install(/*fail_history=*/true);
  Result<ProjectChange> history = service_->DeleteProject(ctx_, "p1");
  EXPECT_EQ(history.error().Message(), "releasing project p1 history: journal busy");

  Install(/*fail_history=*/false, /*fail_assets=*/true);
  events_.clear();
  Result<ProjectChange> assets = service_->DeleteProject(ctx_, "p1");
  EXPECT_EQ(assets.error().Message(), "releasing project p1 assets: catalog conflict");
  // The history suspension is still released.
  EXPECT_EQ(events_.back(), "history released");

  EXPECT_EQ(Row("p1").status, "active");
  EXPECT_TRUE(Exists(ProjectsDir() + "/p1/project.media.json"));
  EXPECT_TRUE(Entries(TrashDir()).empty());
}

// The chat journals of a project are closed while its files are deleted for good, and
// reopened afterwards.
class FakeChatJournals : public ProjectChatJournals {
 public:
  Result<ReleaseFunc> SuspendProject(std::string_view project_id) override {
    std::lock_guard lock(mu);
    events.push_back("suspend " + std::string(project_id));
    return ReleaseFunc([this] {
      std::lock_guard lock(mu);
      events.push_back("release");
    });
  }
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_P(SuspensionTest, PermanentDeletionSuspendsTheChatJournals) {
  Create("p1");
  MustChange(service_->DeleteProject(ctx_, "p1"));
  auto journals = std::make_shared<FakeChatJournals>();
  service_->SetProjectHistorySuspender(HistorySuspenderFor(journals));
  MustChange(service_->PermanentlyDeleteProject(ctx_, " p1 "));
  EXPECT_EQ(journals->events, (std::vector<std::string>{"suspend p1", "release"}));
}

}  // namespace
}  // namespace pluvo::service::projects
