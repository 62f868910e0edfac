// Episode timelines, document operation logs and document observations on both engines.
#include "services/server/internal/repository/projects/document_record_repository.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::projects {
namespace {

using testing::EngineName;
using testing::kEngines;
using testing::TestEngine;

Time DocAt(int64_t seconds) { return Time::FromUnix(1714550000 + seconds); }

class DocumentRecordTest : public testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    records_ = std::make_unique<DocumentRecordRepository>(db_);
    for (const char* id : {"p1", "p2"}) {
      WorkspaceProjectModel row;
      row.id = id;
      row.name = id;
      row.relative_dir = id;
      PLUVO_ASSERT_OK(repo_->UpsertProject(ctx_, row));
    }
  }

  DocumentIdentityModel Identity(const std::string& project, const std::string& id,
                                 const std::string& path, const std::string& hash, int64_t at = 0,
                                 const std::string& status = "present") {
    return {project, id, path, hash, status, DocAt(at)};
  }

  // Each document of the project as "status path hash observed-second".
  std::map<std::string, std::string> Documents(const std::string& project) {
    auto rows = db_->Select<DocumentIdentityModel>(
        ctx_,
        "SELECT project_id, id, relative_path, content_hash, observation_status, observed_at "
        "FROM documents WHERE project_id = ?",
        project);
    PLUVO_EXPECT_OK(rows);
    std::map<std::string, std::string> out;
    if (!rows.ok()) return out;
    for (const DocumentIdentityModel& d : *rows) {
      out[d.id] = d.observation_status + " " + d.relative_path + " " + d.content_hash + " " +
                  std::to_string(d.observed_at.Unix() - 1714550000);
    }
    return out;
  }

  DocumentOperationLogModel Log(const std::string& project, const std::string& id, Time at) {
    return {project, id, "doc-1", R"({"id":")" + id + R"("})", at};
  }

  std::vector<std::string> LogIDs(const std::string& project) {
    auto rows = records_->ListDocumentOperationLogs(ctx_, project);
    PLUVO_EXPECT_OK(rows);
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const DocumentOperationLogModel& r : *rows) ids.push_back(r.id);
    }
    return ids;
  }

  std::unique_ptr<DocumentRecordRepository> records_;
};

TEST_P(DocumentRecordTest, TimelineUpsertKeepsFirstCreationTime) {
  PLUVO_ASSERT_OK(records_->ObserveDocuments(ctx_, "p1", {Identity("p1", "ep-1", "a.md", "h")}));
  Result<EpisodeTimelineModel> none = records_->GetEpisodeTimeline(ctx_, "p1", "ep-1");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().SameAs(sqldb::ErrRecordNotFound())) << none.error().Message();

  ASSERT_FALSE(
      records_->UpsertEpisodeTimeline(ctx_, {"p1", "ep-1", R"({"v":1})", DocAt(1), DocAt(1)}));
  ASSERT_FALSE(
      records_->UpsertEpisodeTimeline(ctx_, {"p1", "ep-1", R"({"v":2})", DocAt(5), DocAt(6)}));
  Result<EpisodeTimelineModel> got = records_->GetEpisodeTimeline(ctx_, " p1 ", " ep-1 ");
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->episode_json, R"({"v":2})");
  EXPECT_EQ(got->created_at, DocAt(1));
  EXPECT_EQ(got->updated_at, DocAt(6));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM episode_timelines"), 1);

  // A timeline needs its document.
  Error orphan = records_->UpsertEpisodeTimeline(ctx_, {"p1", "ep-9", "{}", DocAt(1), DocAt(1)});
  ASSERT_TRUE(orphan);
  EXPECT_TRUE(strings::HasPrefix(orphan.Message(), "upserting episode timeline: "));
}

TEST_P(DocumentRecordTest, OperationLogsNewestFirstAndReplacedWhole) {
  PLUVO_ASSERT_OK(records_->ReplaceDocumentOperationLogs(
      ctx_, "p1",
      {Log("p1", "op-b", DocAt(1)), Log("p1", "op-c", DocAt(2)), Log("p1", "op-a", DocAt(2)),
       Log("p2", "op-x", DocAt(3))}));
  if (GetParam() == TestEngine::kSQLite) {
    // Equal times come out in reverse insertion order.
    EXPECT_EQ(LogIDs("p1"), (std::vector<std::string>{"op-a", "op-c", "op-b"}));
  } else {
    EXPECT_EQ(LogIDs("p1").back(), "op-b");
  }
  // Rows are inserted as given, their project id included.
  EXPECT_EQ(LogIDs("p2"), std::vector<std::string>{"op-x"});

  PLUVO_ASSERT_OK(records_->ReplaceDocumentOperationLogs(ctx_, " p1 ", {}));
  EXPECT_TRUE(LogIDs("p1").empty());
  EXPECT_EQ(LogIDs("p2").size(), 1u);
}

TEST_P(DocumentRecordTest, FailedLogInsertKeepsTheOldLog) {
  PLUVO_ASSERT_OK(records_->ReplaceDocumentOperationLogs(ctx_, "p1", {Log("p1", "old", DocAt(1))}));
  // The second row repeats the first one's key.
  Error err = records_->ReplaceDocumentOperationLogs(
      ctx_, "p1", {Log("p1", "new", DocAt(2)), Log("p1", "new", DocAt(3))});
  ASSERT_TRUE(err);
  EXPECT_TRUE(strings::HasPrefix(err.Message(), "saving operation log: ")) << err.Message();
  EXPECT_EQ(LogIDs("p1"), std::vector<std::string>{"old"});
}

TEST_P(DocumentRecordTest, ManyLogRowsCrossBatches) {
  std::vector<DocumentOperationLogModel> rows;
  for (int i = 0; i < 250; ++i) rows.push_back(Log("p1", "op-" + std::to_string(i), DocAt(i)));
  PLUVO_ASSERT_OK(records_->ReplaceDocumentOperationLogs(ctx_, "p1", rows));
  const std::vector<std::string> ids = LogIDs("p1");
  ASSERT_EQ(ids.size(), 250u);
  EXPECT_EQ(ids.front(), "op-249");
}

TEST_P(DocumentRecordTest, ObservationMarksMissingAndKeepsUnchangedTimes) {
  PLUVO_ASSERT_OK(records_->ObserveDocuments(
      ctx_, "p1", {Identity("p1", "a", "a.md", "h1", 1), Identity("p1", "b", "b.md", "h2", 1)}));
  PLUVO_ASSERT_OK(records_->ObserveDocuments(ctx_, "p2", {Identity("p2", "a", "x.md", "h9", 1)}));

  // a unchanged (keeps its time), b gone, c new.
  PLUVO_ASSERT_OK(records_->ObserveDocuments(
      ctx_, "p1", {Identity("p1", "a", "a.md", "h1", 7), Identity("p1", "c", "c.md", "h3", 7)}));
  EXPECT_EQ(Documents("p1"), (std::map<std::string, std::string>{{"a", "present a.md h1 1"},
                                                                 {"b", "missing b.md h2 1"},
                                                                 {"c", "present c.md h3 7"}}));
  // A changed hash takes the new time; a missing document seen again is present again.
  PLUVO_ASSERT_OK(records_->ObserveDocuments(
      ctx_, "p1", {Identity("p1", "a", "a.md", "h1b", 9), Identity("p1", "b", "b.md", "h2", 9)}));
  EXPECT_EQ(Documents("p1"), (std::map<std::string, std::string>{{"a", "present a.md h1b 9"},
                                                                 {"b", "present b.md h2 9"},
                                                                 {"c", "missing c.md h3 7"}}));
  // Nothing seen: everything present goes missing; other projects are untouched.
  PLUVO_ASSERT_OK(records_->ObserveDocuments(ctx_, "p1", {}));
  for (const auto& [id, text] : Documents("p1")) {
    EXPECT_TRUE(strings::HasPrefix(text, "missing")) << id;
  }
  EXPECT_EQ(Documents("p2").at("a"), "present x.md h9 1");
}

TEST_P(DocumentRecordTest, BadObservationListChangesNothing) {
  PLUVO_ASSERT_OK(records_->ObserveDocuments(ctx_, "p1", {Identity("p1", "a", "a.md", "h1", 1)}));
  const std::map<std::string, std::string> before = Documents("p1");
  const std::vector<std::pair<std::string, std::vector<DocumentIdentityModel>>> cases = {
      {"one id twice", {Identity("p1", "b", "b.md", "h"), Identity("p1", "b", "c.md", "h")}},
      {"another project", {Identity("p2", "b", "b.md", "h")}},
      {"blank id", {Identity("p1", "b", "b.md", "h"), Identity("p1", "  ", "c.md", "h")}},
      {"project id not exact", {Identity(" p1", "b", "b.md", "h")}},
  };
  for (const auto& [name, list] : cases) {
    Error err = records_->ObserveDocuments(ctx_, "p1", list);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(Is(err, ErrInvalidDocumentIdentityObservation)) << name;
    EXPECT_EQ(Documents("p1"), before) << name;
  }
}

TEST_P(DocumentRecordTest, ManyObservationsCrossBatches) {
  std::vector<DocumentIdentityModel> seen;
  for (int i = 0; i < 230; ++i) {
    seen.push_back(Identity("p1", "d" + std::to_string(i), std::to_string(i) + ".md", "h", 1));
  }
  PLUVO_ASSERT_OK(records_->ObserveDocuments(ctx_, "p1", seen));
  seen.resize(5);
  PLUVO_ASSERT_OK(records_->ObserveDocuments(ctx_, "p1", seen));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents WHERE observation_status = 'missing'"), 225);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents WHERE observation_status = 'present'"), 5);
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentRecordTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::projects
