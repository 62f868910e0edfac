/*
 * Checks how a Library answers for rows already in the catalog: who may read or write them, which
 * file belongs to a row, and how a scope's revision counts writes. The fixture builds a workspace
 * with a manifest and one small file, registers three projects in different states, and saves rows
 * through the repository, so that tests can set up states without an upload. An empty project id
 * asks for the library view and any other id for that project's view, while the account travels in
 * the context. The digest test at the end needs no database.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_library.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/repository/transaction.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/request_digest.h"

namespace pluvo::service::assetcatalog {
namespace {

using repository::projects::WorkspaceProjectModel;

// The id is the workspaceId of the manifest that SetUp writes; without an account, the library
// works in this scope.
const domain::CatalogScope kWorkspaceScope{"workspace", "ws-1"};

// Builds a ready local image without touching the disk, so the path may name something that does
// not exist. The path is relative to the library directory and its last element becomes the
// filename: "a/b.png" gives "b.png".
domain::CatalogRecord LocalRecord(const std::string& id, const std::string& path,
                                  domain::CatalogScope scope = kWorkspaceScope) {
  domain::CatalogRecord r;
  r.schema_version = domain::kCatalogSchemaVersion;
  r.revision = 1;
  r.id = id;
  r.scope = std::move(scope);
  r.storage_kind = "local";
  r.location = domain::CatalogLocation{"library", path};
  r.kind = "image";
  r.filename = filepath::Base(path);
  r.mime_type = "image/png";
  // Matches the three bytes "png" that SetUp writes to library/a/b.png.
  r.size_bytes = 3;
  r.status = "ready";
  r.created_at = "2024-05-01T08:00:00Z";
  r.updated_at = "2024-05-01T08:00:00Z";
  return r;
}

class LibraryRecordsTest : public repository::projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or failure in the base SetUp does not stop this one, so it is checked before the
    // database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The workspace is one level below the temporary directory, which leaves room for a media
    // directory outside it.
    root_ = dir_.path() + "/workspace";
    auto made = ConfinedRoot::Open(dir_.path());
    PLUVO_ASSERT_OK(made);
    // Made from the parent, because the workspace directory has to exist before it can be opened
    // as a root of its own.
    PLUVO_ASSERT_OK(made->MkdirAll("workspace/library/a", 0755));
    auto ws = ConfinedRoot::Open(root_);
    PLUVO_ASSERT_OK(ws);
    PLUVO_ASSERT_OK(ws->WriteFile("media.workspace.json",
                                  R"({"schemaVersion":2,"workspaceId":"ws-1","name":"W",)"
                                  R"("createdAt":"2024-05-01T08:00:00Z"})"));
    PLUVO_ASSERT_OK(ws->WriteFile("library/a/b.png", "png"));

    // Three cases of access: active-db can be read and written, legacy can only be read, and gone,
    // once trashed, can be neither.
    AddProject(*repo_, "active-db", repository::projects::kStorageModeDocumentDB);
    AddProject(*repo_, "legacy", repository::projects::kStorageModeLegacyFiles);
    AddProject(*repo_, "gone", repository::projects::kStorageModeDocumentDB);
    ExecAll({"UPDATE projects SET status = 'trashed' WHERE id = 'gone'"});

    library_ = std::make_unique<Library>(Options(root_ + "/library"));
  }

  // The lookup serves both the scope location and the project checks, so they see the same
  // registry. It holds the registry by shared pointer, which keeps it alive as long as a copy of
  // the lookup exists. The media directory is a parameter so that a test can place it elsewhere.
  LibraryOptions Options(std::string media_dir) {
    auto registry = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    ProjectLookup lookup = [registry](const Context& ctx, std::string_view id) {
      return registry->GetProject(ctx, id);
    };
    return LibraryOptions{.root = root_,
                          .db = db_,
                          .locate = WorkspaceScopeLocation(root_, std::move(media_dir), lookup),
                          .project = lookup};
  }

  // The registry is passed in because a repository bound to an account registers projects for that
  // account.
  void AddProject(const repository::projects::WorkspaceRepository& registry, const std::string& id,
                  std::string_view storage_mode) {
    WorkspaceProjectModel row;
    row.id = id;
    row.name = id;
    row.relative_dir = id;
    row.project_dir = root_ + "/projects/" + id;
    row.storage_mode = std::string(storage_mode);
    PLUVO_ASSERT_OK(registry.UpsertProject(ctx_, row));
  }

  // A library write as uploads and edits make it: the row, then the scope's counter.
  Error Save(const domain::CatalogRecord& record) {
    // Both steps share one transaction. If storing the row fails, PLUVO_TRY returns before the
    // counter is touched, so the revision counts only writes that took effect.
    return repository::Transaction(ctx_, *db_, [&](sqldb::Handle& tx) -> Error {
      PLUVO_TRY(library_->repo().ProjectCatalogRecord(ctx_, tx, record));
      return library_->repo().BumpLibraryRevision(ctx_, tx, record.scope);
    });
  }

  // Shows an asset in a project. The folder given here is the asset's place in that project, apart
  // from the folder on the record itself. The values are joined into the SQL as they are, so they
  // must not contain quotes.
  void Link(const std::string& project_id, const std::string& asset_id,
            const std::string& folder_id) {
    ExecAll(
        {"INSERT INTO library_project_assets (project_id, asset_id, folder_id, created_at) "
         "VALUES ('" +
         project_id + "', '" + asset_id + "', '" + folder_id + "', '2024-05-01 08:00:00+00')"});
  }

  std::string root_;
  std::unique_ptr<Library> library_;
};

TEST_P(LibraryRecordsTest, TrashedProjectIsReadOnlyWhileTheLibraryViewReads) {
  PLUVO_ASSERT_OK(Save(LocalRecord("asset-1", "a/b.png")));
  Link("gone", "asset-1", "");

  // For a trashed project, Supports answers "not found", while the reads below answer "read only",
  // so a caller has to handle both.
  Result<bool> supported = library_->Supports(ctx_, "gone");
  EXPECT_TRUE(Is(supported.error(), domain::ErrCatalogRecordNotFound))
      << supported.error().Message();
  // The three calls run while the list is built; the loop only examines their errors.
  const std::vector<std::pair<std::string, Error>> project_reads = {
      {"Read", library_->Read(ctx_, "gone", "asset-1").error()},
      {"File", library_->File(ctx_, "gone", "asset-1", false).error()},
      {"Detail", library_->Detail(ctx_, "gone", "asset-1").error()},
  };
  for (const auto& [name, err] : project_reads) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Is(err, domain::ErrLegacyProjectReadOnly)) << err.Message();
    EXPECT_EQ(err.Message(), "旧项目为只读，仅支持查看、预览和导出");
  }

  // The asset itself is not in the trash, so the library view still serves it.
  EXPECT_THAT(library_->Read(ctx_, "", "asset-1"),
              testsupport::IsOkAndHolds(::testing::Field(&domain::CatalogRecord::id, "asset-1")));
  EXPECT_THAT(library_->File(ctx_, "", "asset-1", false),
              testsupport::IsOkAndHolds(root_ + "/library/a/b.png"));
  auto detail = library_->Detail(ctx_, "", "asset-1");
  PLUVO_ASSERT_OK(detail);
  EXPECT_EQ(detail->content_path, root_ + "/library/a/b.png");
  EXPECT_EQ(detail->revision, 1);
  EXPECT_TRUE(detail->asset.database_managed);
}

TEST_P(LibraryRecordsTest, ReadNormalisesTheMIMETypeAndShowsTheProjectFolder) {
  domain::CatalogRecord record = LocalRecord("asset-1", "a/b.png");
  // Comes back as "image/jpeg": the parameter after the semicolon is dropped and the alias "jpg"
  // becomes the registered name.
  record.mime_type = "image/jpg; q=1";
  // The record and the project link name different folders, so each view shows which of the two it
  // uses.
  record.folder_id = "stored-folder";
  PLUVO_ASSERT_OK(Save(record));
  Link("active-db", "asset-1", "project-folder");

  auto library_view = library_->Read(ctx_, "", "asset-1");
  PLUVO_ASSERT_OK(library_view);
  EXPECT_EQ(library_view->mime_type, "image/jpeg");
  EXPECT_EQ(library_view->folder_id, "stored-folder");
  auto project_view = library_->Read(ctx_, "active-db", "asset-1");
  PLUVO_ASSERT_OK(project_view);
  EXPECT_EQ(project_view->folder_id, "project-folder");

  // Only linked assets are seen in a project view.
  EXPECT_TRUE(
      Is(library_->Read(ctx_, "legacy", "asset-1").error(), domain::ErrCatalogRecordNotFound));
  EXPECT_TRUE(
      Is(library_->Read(ctx_, "", "no-such-asset").error(), domain::ErrCatalogRecordNotFound));
}

TEST_P(LibraryRecordsTest, AccountsSeeOnlyTheirOwnAssetsAndProjects) {
  // The scope id is derived from the workspace and the account, so the rows of alice and bob lie
  // in different scopes of one workspace.
  const std::string alice_scope_id = domain::AccountLibraryScopeID("workspace", "ws-1", "alice");
  PLUVO_ASSERT_OK(Save(LocalRecord("of-alice", "a/b.png", {"workspace", alice_scope_id})));
  PLUVO_ASSERT_OK(
      Save(LocalRecord("of-bob", "a/b.png",
                       {"workspace", domain::AccountLibraryScopeID("workspace", "ws-1", "bob")})));
  // LocalRecord sets no owner, so the column is filled in here to agree with the scope of each
  // row.
  ExecAll({"UPDATE library_assets SET owner_account_id = 'alice' WHERE id = 'of-alice'",
           "UPDATE library_assets SET owner_account_id = 'bob' WHERE id = 'of-bob'"});
  AddProject(repo_->ForAccount("bob"), "bobs-project",
             repository::projects::kStorageModeDocumentDB);

  const Context alice = domain::WithAccount(ctx_, "alice");
  PLUVO_EXPECT_OK(library_->Read(alice, "", "of-alice"));
  // All five give the same error as an id that does not exist, for another account's asset as well
  // as for its project.
  const std::vector<std::pair<std::string, Error>> hidden = {
      {"Read", library_->Read(alice, "", "of-bob").error()},
      {"File", library_->File(alice, "", "of-bob", false).error()},
      {"Supports", library_->Supports(alice, "bobs-project").error()},
      {"CanUpload", library_->CanUpload(alice, "bobs-project").error()},
      {"Read in project", library_->Read(alice, "bobs-project", "of-bob").error()},
  };
  for (const auto& [name, err] : hidden) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Is(err, domain::ErrCatalogRecordNotFound)) << err.Message();
  }
  // IsManaged reports a foreign asset as false and not as an error.
  EXPECT_THAT(library_->IsManaged(alice, "of-bob"), testsupport::IsOkAndHolds(false));

  auto scope = library_->RequireWritable(alice, "");
  PLUVO_ASSERT_OK(scope);
  // With an account in the context, an empty project id means that account's own scope, not the
  // whole workspace.
  EXPECT_EQ(*scope, (domain::CatalogScope{"workspace", alice_scope_id}));
  // One write in her scope gives 1. Bob's save raised only the counter of his scope.
  EXPECT_THAT(library_->Revision(alice), testsupport::IsOkAndHolds(1));
  // Without an account the whole workspace is one library.
  PLUVO_EXPECT_OK(library_->Read(ctx_, "", "of-bob"));
  // Reading spans the accounts, but the counter does not add them up: nothing was saved in the
  // plain workspace scope, so it is still 0.
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(0));
}

TEST_P(LibraryRecordsTest, RevisionCountsTheScopesWrites) {
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(0));
  domain::CatalogRecord record = LocalRecord("asset-1", "a/b.png");
  PLUVO_ASSERT_OK(Save(record));
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(1));
  // A stored row is replaced by the next revision, here 2 after 1.
  record.revision = 2;
  record.tags = {"cat"};
  PLUVO_ASSERT_OK(Save(record));
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(2));

  // A write that fails bumps nothing: the transaction rolls back as one.
  record.revision = 1;
  // The stored row is at revision 2, so writing revision 1 is a conflict, and the counter stays at
  // 2.
  EXPECT_TRUE(Is(Save(record), domain::ErrCatalogConflict));
  EXPECT_THAT(library_->Revision(ctx_), testsupport::IsOkAndHolds(2));
}

TEST_P(LibraryRecordsTest, WritableProjects) {
  EXPECT_THAT(library_->CanUpload(ctx_, ""), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(library_->CanUpload(ctx_, "active-db"), testsupport::IsOkAndHolds(true));
  // Archiving takes away the right to write, so active-db, accepted just before, is refused in the
  // loop.
  ExecAll({"UPDATE projects SET status = 'archived' WHERE id = 'active-db'"});
  // Each is refused for its own reason: legacy for its storage mode, active-db for being archived,
  // and gone for being trashed.
  for (const std::string project : {"legacy", "active-db", "gone"}) {
    SCOPED_TRACE(project);
    Error err = library_->CanUpload(ctx_, project).error();
    EXPECT_TRUE(Is(err, domain::ErrLegacyProjectReadOnly)) << err.Message();
    // The same rule inside a write transaction.
    Error in_tx = repository::Transaction(ctx_, *db_, [&](sqldb::Handle& tx) {
      return library_->repo().ProjectWritable(ctx_, tx, project);
    });
    EXPECT_TRUE(Is(in_tx, domain::ErrLegacyProjectReadOnly)) << in_tx.Message();
  }
  // Reading is refused only for the trash.
  EXPECT_THAT(library_->Supports(ctx_, "legacy"), testsupport::IsOkAndHolds(true));
  // Still archived at this point, which shows that archiving stops writing but not reading.
  EXPECT_THAT(library_->Supports(ctx_, "active-db"), testsupport::IsOkAndHolds(true));
}

TEST_P(LibraryRecordsTest, LocalFilesOfRows) {
  PLUVO_ASSERT_OK(Save(LocalRecord("ready", "a/b.png")));
  domain::CatalogRecord trashed = LocalRecord("trashed", "a/b.png");
  trashed.status = "trashed";
  PLUVO_ASSERT_OK(Save(trashed));
  domain::CatalogRecord cloud = LocalRecord("cloud", "a/b.png");
  // A cloud row has an object in place of a location, so there is no local path that File could
  // answer.
  cloud.storage_kind = "s3";
  cloud.location.reset();
  cloud.object = domain::AssetObject{"s3", "bucket", "library/cloud.png"};
  PLUVO_ASSERT_OK(Save(cloud));
  // Saving does not look at the disk: rows for a missing file and for a directory are accepted,
  // and the trouble appears only when File is asked.
  PLUVO_ASSERT_OK(Save(LocalRecord("missing", "a/missing.png")));
  PLUVO_ASSERT_OK(Save(LocalRecord("directory", "a")));
  // The link leads to a directory inside the library, and b.png exists there. The path is refused
  // all the same, so what counts is the link on the way and not where it ends.
  ASSERT_EQ(::symlink((root_ + "/library/a").c_str(), (root_ + "/library/link").c_str()), 0);
  PLUVO_ASSERT_OK(Save(LocalRecord("through-link", "link/b.png")));
  PLUVO_ASSERT_OK(Save(LocalRecord("archived", "a/b.png")));
  // Archived is a flag apart from the status: this row is still "ready".
  ExecAll({"UPDATE library_assets SET archived = 1 WHERE id = 'archived'"});

  struct Case {
    std::string id;
    bool poster;
    Error want;
  };
  // The expected errors tell the cases apart: a row that offers no file is "not found", a cloud
  // row needs a local lease, and a path that is no plain file inside the library is invalid data.
  const std::vector<Case> cases = {
      {"trashed", false, domain::ErrCatalogRecordNotFound},
      {"cloud", false, ErrCloudAssetNeedsLocalLease},
      {"cloud", true, ErrCloudAssetNeedsLocalLease},
      {"ready", true, domain::ErrCatalogRecordNotFound},  // no cover yet
      {"directory", false, domain::ErrInvalidCatalogData},
      {"through-link", false, domain::ErrInvalidCatalogData},
      {"archived", false, domain::ErrCatalogRecordNotFound},  // no archived-file lookup
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.poster ? " cover" : ""));
    Error err = library_->File(ctx_, "", c.id, c.poster).error();
    EXPECT_TRUE(Is(err, c.want)) << err.Message();
  }
  // Only the failure is required here, not a particular error.
  EXPECT_FALSE(library_->File(ctx_, "", "missing", false).ok());

  // Detail still works for a cloud asset and leaves the content path empty, where File reports an
  // error.
  auto detail = library_->Detail(ctx_, "", "cloud");
  PLUVO_ASSERT_OK(detail);
  EXPECT_EQ(detail->content_path, "");
  EXPECT_EQ(detail->asset.id, "cloud");

  // Only the plain row counts as managed. An archived row and an id without a row both give false,
  // though the archived one can still be read.
  EXPECT_THAT(library_->IsManaged(ctx_, "ready"), testsupport::IsOkAndHolds(true));
  EXPECT_THAT(library_->IsManaged(ctx_, "archived"), testsupport::IsOkAndHolds(false));
  EXPECT_THAT(library_->IsManaged(ctx_, "no-row"), testsupport::IsOkAndHolds(false));
  auto archived = library_->Read(ctx_, "", "archived");
  PLUVO_ASSERT_OK(archived);
  EXPECT_FALSE(archived->database_managed);
}

TEST_P(LibraryRecordsTest, ArchivedRowsUseTheirOwnFileLookup) {
  PLUVO_ASSERT_OK(Save(LocalRecord("archived", "a/b.png")));
  ExecAll(
      {"UPDATE library_assets SET archived = 1, width = 7, metadata_status = 'ready' "
       "WHERE id = 'archived'"});
  // A library of its own, because the lookup for archived files has to be in the options when the
  // library is built.
  LibraryOptions options = Options(root_ + "/library");
  // The row and the poster flag decide the answer, so the expected "/media/archived.jpg" shows
  // that both arrive. Nothing creates that file, so File passes the path on as the lookup gave it.
  options.archived_file = [](const Context&, bool poster,
                             const repository::assetcatalog::AssetModel& row) {
    return Result<std::string>("/media/" + row.id + (poster ? ".jpg" : ".png"));
  };
  Library library(std::move(options));
  EXPECT_THAT(library.File(ctx_, "", "archived", true),
              testsupport::IsOkAndHolds("/media/archived.jpg"));
  // The facts come from the archived row's own columns, set above to a width of 7.
  auto analysis = library.Analysis(ctx_, "", "archived");
  PLUVO_ASSERT_OK(analysis);
  EXPECT_EQ(analysis->width, 7);
  EXPECT_EQ(analysis->metadata_status, "ready");
}

TEST_P(LibraryRecordsTest, WorkspaceScopeNeedsTheLibraryDirectoryAndManifest) {
  // This media directory is not the workspace's library directory, so the scope cannot be located
  // and even the write check for the library view is a conflict.
  Library elsewhere(Options(dir_.path() + "/media"));
  Error err = elsewhere.RequireWritable(ctx_, "").error();
  EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();

  auto ws = ConfinedRoot::Open(root_);
  PLUVO_ASSERT_OK(ws);
  // The manifest is replaced after library_ was built, so the error below shows that the library
  // reads it again on use.
  PLUVO_ASSERT_OK(ws->WriteFile("media.workspace.json",
                                R"({"schemaVersion":3,"workspaceId":"ws-1","name":"W",)"
                                R"("createdAt":""})"));
  // No such asset was saved, yet the answer is the version error: the manifest is checked before
  // the row is looked up.
  err = library_->Read(ctx_, "", "asset-1").error();
  EXPECT_TRUE(Is(err, domain::ErrUnsupportedCatalogVersion)) << err.Message();
}

INSTANTIATE_TEST_SUITE_P(Engines, LibraryRecordsTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

// Has a string and a map, the two places where an encoding could vary through escaping and key
// order.
struct DigestProbe {
  std::string text;
  std::map<std::string, int64_t> counts;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("text", &DigestProbe::text),
                                                      json::Field("counts", &DigestProbe::counts));
};

TEST(RequestDigestTest, HashesTheCompactStableEncoding) {
  // The text holds the three characters that get escaped, and the keys are given as z before a,
  // though a std::map iterates in key order.
  const DigestProbe probe{"<a&b>", {{"z", 1}, {"a", 2}}};
  // These exact bytes are hashed: fields in declared order, no spaces, map keys sorted, and the
  // characters <, & and > written as unicode escapes. A change in any of these would change the
  // digest.
  const std::string expected_bytes = R"({"text":"\u003ca\u0026b\u003e","counts":{"a":2,"z":1}})";
  EXPECT_THAT(RequestDigest(probe), testsupport::IsOkAndHolds(crypto::Sha256Hex(expected_bytes)));
  auto digest = RequestDigest(probe);
  PLUVO_ASSERT_OK(digest);
  // SHA-256 gives 32 bytes, which are 64 hexadecimal digits.
  EXPECT_EQ(digest->size(), 64u);
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
