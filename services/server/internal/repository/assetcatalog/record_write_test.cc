/*
 * Checks the catalog record write against a real database, once per engine, by writing records and
 * reading the resulting rows back. Each test starts from a valid local record, changes the few
 * fields it is about, writes it in a transaction of its own and compares columns. Refused writes
 * are judged twice: by the error they return and by the row, which must look as it did before.
 * Columns that a record cannot set are changed with direct SQL between two writes. Later writes to
 * the same id raise the revision, because an equal revision with another payload is itself a
 * conflict.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/assetcatalog/asset_catalog_repository.h"
#include "services/server/internal/repository/projects/registry_test_support.h"
#include "services/server/internal/repository/sql_rows.h"
#include "services/server/internal/repository/transaction.h"

namespace pluvo::repository::assetcatalog {
namespace {

const domain::CatalogScope kLibrary{"workspace", "ws-1"};

// The creation time carries an offset and a fraction on purpose: 16:00:00.5 at +08:00 is
// 08:00:00.5 UTC, which lets a test see that the sort text is normalized to UTC.
domain::CatalogRecord LocalRecord(const std::string& id, domain::CatalogScope scope,
                                  int64_t revision = 1) {
  domain::CatalogRecord r;
  r.schema_version = domain::kCatalogSchemaVersion;
  r.revision = revision;
  r.id = id;
  r.scope = std::move(scope);
  r.storage_kind = "local";
  r.location = domain::CatalogLocation{"library", "a/b.png"};
  r.kind = "image";
  r.filename = "b.png";
  r.mime_type = "image/png";
  r.size_bytes = 3;
  r.status = "ready";
  r.created_at = "2024-05-01T16:00:00.5+08:00";
  r.updated_at = "2024-05-02T08:00:00Z";
  return r;
}

class RecordWriteTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A return inside the base SetUp ends just that function, so a skip or fatal failure there has
    // to be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    catalog_ = std::make_unique<AssetCatalogRepository>(db_);
    AddProject("p1");
    AddProject("p2");
  }

  void AddProject(const std::string& id) {
    projects::WorkspaceProjectModel row;
    row.id = id;
    row.name = id;
    row.relative_dir = id;
    row.storage_mode = std::string(projects::kStorageModeDocumentDB);
    PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
  }

  // The row write issues several statements on one handle; the transaction makes them succeed or
  // fail together, and its end releases the row for the next call.
  Error Write(const domain::CatalogRecord& record) {
    return Transaction(ctx_, *db_, [&](sqldb::Handle& tx) {
      return catalog_->ProjectCatalogRecord(ctx_, tx, record);
    });
  }

  // A failed read is recorded without stopping the test, because fatal assertions need a void
  // function. The caller then compares against a default model.
  AssetModel Row(const std::string& id) {
    auto row = db_->Get<AssetModel>(
        ctx_, "SELECT " + ColumnList<AssetModel>() + " FROM library_assets WHERE id = ?", id);
    EXPECT_TRUE(row.ok()) << id << ": " << row.error().Message();
    return row.ok() ? *row : AssetModel{};
  }

  std::unique_ptr<AssetCatalogRepository> catalog_;
};

TEST_P(RecordWriteTest, FillsSearchableColumnsFromTheRecord) {
  struct Case {
    std::string root;
    std::string rel_path;
  };
  const std::vector<Case> cases = {{"legacy-work", "work/a/b.png"}, {"library", "library/a/b.png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The root is part of the id, so each case inserts a new row instead of meeting the conflict
    // checks of the previous one.
    domain::CatalogRecord record = LocalRecord("asset-" + c.root, kLibrary);
    record.location->root = c.root;
    record.folder_id = "folder-1";
    record.origins = {{.source = "upload", .url = "https://example.com/b.png"}};
    PLUVO_ASSERT_OK(Write(record));

    AssetModel row = Row(record.id);
    EXPECT_EQ(row.rel_path, c.rel_path);
    EXPECT_EQ(row.location_key, c.root + "/a/b.png");
    EXPECT_EQ(row.scope, "workspace:ws-1");
    EXPECT_EQ(row.project_id, std::nullopt);
    EXPECT_EQ(row.revision, 1);
    EXPECT_EQ(row.folder_id, "folder-1");
    EXPECT_EQ(row.status, "ready");
    // The record's one status feeds two columns: storage_status through the upsert and status
    // through the update that follows it.
    EXPECT_EQ(row.storage_status, "ready");
    // The sort text has a fixed width, with nine fraction digits and a UTC offset, so plain text
    // comparison orders it by time.
    EXPECT_EQ(row.created_at_sort, "2024-05-01 08:00:00.500000000+00:00");
    EXPECT_EQ(row.updated_at_sort, "2024-05-02 08:00:00.000000000+00:00");
    EXPECT_EQ(row.created_at, domain::TimeFromString("2024-05-01T08:00:00.5Z"));
    EXPECT_EQ(row.payload, json::Marshal(record));
    EXPECT_EQ(row.source, "upload");
    EXPECT_EQ(row.source_url, "https://example.com/b.png");
    EXPECT_FALSE(row.archived);
    EXPECT_EQ(row.owner_account_id, "");
  }
}

TEST_P(RecordWriteTest, OlderRevisionOrChangedReplayConflictsAndChangesNothing) {
  domain::CatalogRecord current = LocalRecord("asset-1", kLibrary, 4);
  PLUVO_ASSERT_OK(Write(current));
  const AssetModel before = Row("asset-1");

  domain::CatalogRecord older = current;
  older.revision = 3;
  older.filename = "older.png";
  // Revision 4 is kept while the notes differ, so this record gets past the revision comparison
  // and is refused for its payload alone.
  domain::CatalogRecord changed_replay = current;
  changed_replay.notes = "edited without a new revision";
  for (const auto& [name, record] : std::vector<std::pair<std::string, domain::CatalogRecord>>{
           {"older revision", older}, {"same revision, other payload", changed_replay}}) {
    SCOPED_TRACE(name);
    Error err = Write(record);
    EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();
    AssetModel after = Row("asset-1");
    EXPECT_EQ(after.revision, 4);
    EXPECT_EQ(after.filename, "b.png");
    EXPECT_EQ(after.payload, before.payload);
    // An accepted write would have set updated_at to the transaction's time, so an equal value
    // shows that the row was not touched.
    EXPECT_EQ(after.updated_at, before.updated_at);
  }

  // A byte-identical replay is accepted, and a newer revision goes through.
  PLUVO_EXPECT_OK(Write(current));
  domain::CatalogRecord next = current;
  next.revision = 5;
  next.filename = "next.png";
  PLUVO_ASSERT_OK(Write(next));
  EXPECT_EQ(Row("asset-1").filename, "next.png");
  EXPECT_EQ(Row("asset-1").revision, 5);
}

TEST_P(RecordWriteTest, RowsOfOtherOwnersCannotBeWritten) {
  PLUVO_ASSERT_OK(Write(LocalRecord("archived", kLibrary)));
  // A record write leaves the archived column alone, so the flag has to be set directly.
  ExecAll({"UPDATE library_assets SET archived = 1 WHERE id = 'archived'"});
  PLUVO_ASSERT_OK(Write(LocalRecord("of-p1", {"project", "p1"})));
  PLUVO_ASSERT_OK(Write(LocalRecord("in-library", kLibrary)));

  struct Case {
    std::string name;
    domain::CatalogRecord record;
  };
  // Each record carries revision 2 against a stored 1, so the revision rule would let it pass and
  // the conflict must come from the archived flag or the scope. The last three already differ in
  // scope key, for example project:p1 against project:p2.
  const std::vector<Case> cases = {
      {"archived row", LocalRecord("archived", kLibrary, 2)},
      {"row of another project", LocalRecord("of-p1", {"project", "p2"}, 2)},
      {"project row written as workspace record", LocalRecord("of-p1", kLibrary, 2)},
      {"row of another scope", LocalRecord("in-library", {"workspace", "ws-2"}, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetModel before = Row(c.record.id);
    Error err = Write(c.record);
    EXPECT_TRUE(Is(err, domain::ErrCatalogConflict)) << err.Message();
    const AssetModel after = Row(c.record.id);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.scope, before.scope);
    EXPECT_EQ(after.project_id, before.project_id);
  }
}

TEST_P(RecordWriteTest, ContentURLOfLocalRecords) {
  domain::CatalogRecord record = LocalRecord("asset-url", {"project", "p1"});
  PLUVO_ASSERT_OK(Write(record));
  EXPECT_EQ(Row("asset-url").url, "/api/v1/media-assets/asset-url/content");
  EXPECT_EQ(Row("asset-url").project_id, std::optional<std::string>("p1"));

  // A later record without url keeps the stored address; one with a url replaces it.
  record.revision = 2;
  // The changed notes make the payload differ, which is allowed because the revision rises with
  // it.
  record.notes = "second";
  PLUVO_ASSERT_OK(Write(record));
  EXPECT_EQ(Row("asset-url").url, "/api/v1/media-assets/asset-url/content");
  record.revision = 3;
  record.url = "/api/v1/asset-catalog/assets/asset-url/content";
  PLUVO_ASSERT_OK(Write(record));
  EXPECT_EQ(Row("asset-url").url, "/api/v1/asset-catalog/assets/asset-url/content");

  // Cloud content has no local address of its own.
  domain::CatalogRecord cloud = LocalRecord("asset-cloud", kLibrary);
  cloud.storage_kind = "s3";
  // Without a location both rel_path and location_key become empty, and a storage kind other than
  // local gets no content route.
  cloud.location.reset();
  cloud.object = domain::AssetObject{"s3", "bucket", "library/ab.png"};
  PLUVO_ASSERT_OK(Write(cloud));
  EXPECT_EQ(Row("asset-cloud").url, "");
  EXPECT_EQ(Row("asset-cloud").rel_path, "");
  EXPECT_EQ(Row("asset-cloud").location_key, "");
}

TEST_P(RecordWriteTest, KeepsMediaFactsOwnerAndCreationTime) {
  domain::CatalogRecord record = LocalRecord("asset-media", kLibrary);
  // Unreadable text has two results: the sort column stays empty, while created_at falls back to
  // the time of the write.
  record.created_at = "not a time";
  PLUVO_ASSERT_OK(Write(record));
  AssetModel first = Row("asset-media");
  EXPECT_EQ(first.created_at_sort, "");
  EXPECT_NE(first.created_at, Time());

  // These values stand for what other writers put into the row. The second record write must carry
  // them through, although it rewrites the same row.
  ExecAll(
      {"UPDATE library_assets SET width = 640, height = 480, palette_color = '#112233', "
       "metadata_status = 'ready', poster_rel_path = 'library/.covers/x.jpg', "
       "owner_account_id = 'acct' WHERE id = 'asset-media'"});
  record.revision = 2;
  // The creation time is readable now, so created_at_sort follows it to 2020, but created_at was
  // fixed by the first insert and must not move.
  record.created_at = "2020-01-01T00:00:00Z";
  record.status = "trashed";
  PLUVO_ASSERT_OK(Write(record));
  AssetModel second = Row("asset-media");
  EXPECT_EQ(second.width, 640);
  EXPECT_EQ(second.height, 480);
  EXPECT_EQ(second.palette_color, "#112233");
  EXPECT_EQ(second.metadata_status, "ready");
  EXPECT_EQ(second.poster_rel_path, "library/.covers/x.jpg");
  EXPECT_EQ(second.owner_account_id, "acct");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.created_at_sort, "2020-01-01 00:00:00.000000000+00:00");
  EXPECT_EQ(second.status, "trashed");
  EXPECT_EQ(second.storage_status, "trashed");
}

TEST_P(RecordWriteTest, InvalidRecordWritesNothing) {
  domain::CatalogRecord record = LocalRecord("asset-bad", kLibrary);
  record.filename = "";
  Error err = Write(record);
  EXPECT_TRUE(Is(err, domain::ErrInvalidCatalogData)) << err.Message();
  // Validation comes before the first statement, so the table is still empty and not merely free
  // of this id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM library_assets"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordWriteTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::assetcatalog
