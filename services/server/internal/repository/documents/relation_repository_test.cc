// The relation store on a real SQLite file and on the PostgreSQL test server.
#include "services/server/internal/repository/documents/relation_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/documents/content_test_support.h"

namespace pluvo::repository::documents {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using ::testing::ElementsAre;

// The row carries no project or target, because the replace call supplies both. An empty type
// leaves relation_type as the model initialises it.
DocumentRelationModel Relation(std::string id, std::string source, std::string usage = "",
                               std::string section = "", std::string type = "") {
  DocumentRelationModel row;
  row.id = std::move(id);
  row.source_document_id = std::move(source);
  row.source_section_id = std::move(section);
  row.usage = std::move(usage);
  if (!type.empty()) row.relation_type = std::move(type);
  return row;
}

// Each test runs on the database the base fixture opens, with projects p1 and p2 present so that
// it can show one project's writes leave the other alone.
class RelationRepositoryTest : public testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so without
    // this check the code below would run on a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    AddProject("p2");
    relations_ = std::make_unique<DocumentRelationRepository>(db_);
  }
  // The repository shares ownership of the handle, so it lets go before the base fixture tears the
  // database down.
  void TearDown() override {
    relations_.reset();
    ContentDatabaseTest::TearDown();
  }

  // A failed read is recorded as a test failure and gives an empty list, so the error result is
  // not dereferenced and the test goes on.
  std::vector<DocumentRelationModel> List(const std::string& project,
                                          DocumentRelationFilter filter = {}) {
    auto rows = relations_->ListDocumentRelations(ctx_, project, filter);
    PLUVO_EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<DocumentRelationModel>{};
  }
  static std::vector<std::string> IDs(const std::vector<DocumentRelationModel>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
  }

  std::unique_ptr<DocumentRelationRepository> relations_;
};

TEST_P(RelationRepositoryTest, ReplaceKeepsOneRowPerIdentityAndDropsTheRest) {
  // With the target trimmed to "t1", r2 repeats r1's identity once " s1 " is trimmed, r3 links t1
  // to itself and r4 has a blank source. That leaves r1, r5 (another section) and r6 (another
  // type).
  PLUVO_ASSERT_OK(relations_->ReplaceTargetDerivedRelations(
      ctx_, " p1 ", " t1 ",
      {Relation("r1", " s1 ", "first"), Relation("r2", "s1", "second"), Relation("r3", "t1"),
       Relation("r4", " "), Relation("r5", "s2", "", "section_a"),
       Relation("r6", "s3", "", "", "Quoted")}));
  std::vector<DocumentRelationModel> rows = List("p1");
  ASSERT_THAT(IDs(rows), ElementsAre("r1", "r5"));
  EXPECT_EQ(rows[0].usage, "first");
  EXPECT_EQ(rows[0].source_document_id, "s1");
  EXPECT_EQ(rows[0].source_snapshot_json, "{}");
  EXPECT_EQ(rows[0].target_initial_version, 1);
  EXPECT_THAT(IDs(List("p1", {.relation_type = " Derived_From "})), ElementsAre("r1", "r5"));
  EXPECT_THAT(IDs(List("p1", {.relation_type = "quoted"})), ElementsAre("r6"));
  EXPECT_THAT(IDs(List("p1", {.source_section_id = "section_a"})), ElementsAre("r5"));
  const Time created = rows[0].created_at;

  // The identity equals r1's, so the stored id is expected to win over "other-id". Usage and
  // creator follow the new row, while version 9 must not replace the stored 0.
  DocumentRelationModel again = Relation("other-id", "s1", "changed");
  again.source_document_version = 9;
  again.created_by = "agent";
  PLUVO_ASSERT_OK(relations_->ReplaceTargetDerivedRelations(ctx_, "p1", "t1", {again}));
  rows = List("p1");
  ASSERT_THAT(IDs(rows), ElementsAre("r1")) << "r5 is no longer given; r6 is of another type";
  EXPECT_EQ(rows[0].created_at, created);
  EXPECT_EQ(rows[0].usage, "changed");
  EXPECT_EQ(rows[0].created_by, "agent");
  EXPECT_EQ(rows[0].source_document_version, 0) << "first-seen source facts stay";
  EXPECT_THAT(IDs(List("p1", {.relation_type = "quoted"})), ElementsAre("r6"));

  // An empty list is a real replacement: it clears the target's derived rows.
  PLUVO_ASSERT_OK(relations_->ReplaceTargetDerivedRelations(ctx_, "p1", "t1", {}));
  EXPECT_TRUE(List("p1").empty());
}

TEST_P(RelationRepositoryTest, ReplaceRefusesIdsOfOtherRowsAndMissingIds) {
  PLUVO_ASSERT_OK(
      relations_->ReplaceTargetDerivedRelations(ctx_, "p2", "t9", {Relation("taken", "s1")}));
  PLUVO_ASSERT_OK(
      relations_->ReplaceTargetDerivedRelations(ctx_, "p1", "t1", {Relation("r1", "s1")}));
  // Both rows name the new source s2. With s1 they would match the stored identity and take over
  // r1's id, and the given id would not be put to the test.
  for (const DocumentRelationModel& given : {Relation("taken", "s2"), Relation(" ", "s2")}) {
    Error err = relations_->ReplaceTargetDerivedRelations(ctx_, "p1", "t1", {given});
    ASSERT_TRUE(err) << given.id;
  }
  // r1 was not among the rows of either failed call, so a partly applied replace would have
  // deleted it.
  EXPECT_THAT(IDs(List("p1")), ElementsAre("r1")) << "a failed replace changes nothing";
  std::vector<DocumentRelationModel> other = List("p2");
  ASSERT_THAT(IDs(other), ElementsAre("taken"));
  EXPECT_EQ(other[0].target_document_id, "t9");
  // "///" cleans to an empty project id. The arguments are checked even when there are no rows to
  // store.
  EXPECT_EQ(relations_->ReplaceTargetDerivedRelations(ctx_, "///", "t1", {}).Message(),
            "projectId is required");
  EXPECT_EQ(relations_->ReplaceTargetDerivedRelations(ctx_, "p1", " ", {}).Message(),
            "targetDocumentId is required");
}

TEST_P(RelationRepositoryTest, DeleteRemovesRelationsTouchingTheDocumentsEitherWay) {
  PLUVO_ASSERT_OK(relations_->ReplaceTargetDerivedRelations(
      ctx_, "p1", "t1", {Relation("a", "s1"), Relation("b", "s2")}));
  PLUVO_ASSERT_OK(
      relations_->ReplaceTargetDerivedRelations(ctx_, "p1", "t2", {Relation("c", "s3")}));
  PLUVO_ASSERT_OK(
      relations_->ReplaceTargetDerivedRelations(ctx_, "p2", "t1", {Relation("d", "s1")}));
  PLUVO_ASSERT_OK(relations_->DeleteDocumentRelations(ctx_, "p1", {" ", ""}));
  EXPECT_EQ(List("p1").size(), 3u);
  // s1 matches a by its source and t2 matches c by its target. b links s2 to t1 and stays, and d
  // has source s1 but belongs to p2.
  PLUVO_ASSERT_OK(relations_->DeleteDocumentRelations(ctx_, "p1", {" s1 ", "s1", "t2"}));
  EXPECT_THAT(IDs(List("p1")), ElementsAre("b"));
  EXPECT_THAT(IDs(List("p2")), ElementsAre("d"));
}

INSTANTIATE_TEST_SUITE_P(Engines, RelationRepositoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::documents
