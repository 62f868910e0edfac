// The section registry on a real SQLite file and on the PostgreSQL test server: what the
// observed upsert takes and keeps, marking missing around a keep list, and metadata updates.
#include "services/server/internal/repository/documents/section_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/documents/content_test_support.h"

namespace pluvo::repository::documents {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;
using ::testing::ElementsAre;
using testing::Observed;

// Runs the cases against each engine in kEngines. Project p1 and its documents d1 and d2 are in
// place before a case writes its first section, so a case can move a section between two
// documents.
class SectionTest : public testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    // GoogleTest returns here even after the base SetUp skipped or failed, so the seeding has to
    // stop itself; it would otherwise run SQL on a database that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
    for (std::string doc : {"d1", "d2"}) {
      Exec(
          "INSERT INTO documents (project_id, id, relative_path, content_hash, "
          "observation_status, observed_at) VALUES ('p1', ?, '', 'h', 'present', ?)",
          doc, At(0));
    }
  }

  // Flattens the sections of p1 to "id=status" in listing order, so one matcher checks ids,
  // statuses and order together. A failed listing is recorded as a failure and gives an empty
  // list.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    auto rows = sections_->ListProjectSections(ctx_, "p1");
    PLUVO_EXPECT_OK(rows);
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.section_id + "=" + r.status);
    }
    return out;
  }
};

TEST_P(SectionTest, TheObservedUpsertTakesPlacesAndKeepsCuration) {
  // s1 starts with a padded, mixed-case type and no title. The checks at the end expect the type
  // as "character" and the title from the second observation.
  DocumentSectionModel first = Observed("p1", "d1", "s1", 3);
  first.section_type = " Character ";
  first.title = "";
  // The last two entries have a blank project id and a blank section id. The call must still
  // succeed and store the three good ones.
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(
      ctx_, {first, Observed("p1", "d1", "s2", 5), Observed("p1", "d1", "s3", 7),
             Observed(" ", "d1", "dropped"), Observed("p1", "d1", " ")}));
  // Edits the row directly, as curation would, so that the next observation of s2 disagrees with
  // its title, subtype and metadata.
  Exec(
      "UPDATE document_sections SET subtype = 'hero', metadata_json = '{\"k\":1}', title = "
      "'Curated' WHERE section_id = 's2'");
  Exec("UPDATE document_sections SET status = 'deleted' WHERE section_id = 's3'");

  // The second observation moves s1 from d1 to d2 and brings another type and a status the
  // registry does not know.
  DocumentSectionModel again = Observed("p1", "d2", "s1", 9, "weird", 4);
  again.section_type = "prop";
  again.title = "Now titled";
  DocumentSectionModel s2 = Observed("p1", "d1", "s2", 11, "detached", 4);
  s2.title = "Observed";
  s2.metadata_json = "";
  // Observed as active although the row is deleted: the observation may move its line but not
  // revive it.
  DocumentSectionModel s3 = Observed("p1", "d1", "s3", 13, "active", 4);
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(ctx_, {again, s2, s3}));
  // An empty batch must succeed and change nothing. It runs before the listing, so the checks
  // below cover it too.
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(ctx_, {}));

  auto rows = sections_->ListProjectSections(ctx_, "p1");
  PLUVO_ASSERT_OK(rows);
  // The rows are indexed below, so a wrong count must end the test here. Three rows also show that
  // s1 was updated in place when it changed documents, not added a second time.
  ASSERT_EQ(rows->size(), 3u);
  // Listed by document, line, id: s2 (d1, 11), s3 (d1, 13), s1 (d2, 9).
  const DocumentSectionModel& r2 = (*rows)[0];
  EXPECT_EQ(r2.section_id, "s2");
  EXPECT_EQ(r2.title, "Curated");
  EXPECT_EQ(r2.subtype, "hero");
  EXPECT_EQ(r2.metadata_json, "{\"k\":1}");
  EXPECT_EQ(r2.status, "detached");
  EXPECT_EQ(r2.line_start, 11);
  // The creation time stays at the first observation (second 0), while updated_at follows the
  // second one (second 4).
  EXPECT_EQ(r2.created_at, At(0));
  EXPECT_EQ(r2.updated_at, At(4));
  const DocumentSectionModel& r3 = (*rows)[1];
  EXPECT_EQ(r3.status, "deleted");
  EXPECT_EQ(r3.line_start, 13) << "a deleted row still follows its place";
  const DocumentSectionModel& r1 = (*rows)[2];
  EXPECT_EQ(r1.document_id, "d2");
  EXPECT_EQ(r1.section_type, "character") << "the type is never changed";
  EXPECT_EQ(r1.title, "Now titled") << "an empty title takes the observed one";
  EXPECT_EQ(r1.status, "active") << "an unknown status reads as active";
  EXPECT_EQ(r1.last_seen_at, At(4));
}

TEST_P(SectionTest, MarkingMissingSparesKeptAndDeletedRows) {
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(
      ctx_, {Observed("p1", "d1", "s1"), Observed("p1", "d1", "s2", 2),
             Observed("p1", "d2", "s3", 3), Observed("p1", "d2", "s4", 4)}));
  Exec("UPDATE document_sections SET status = 'deleted' WHERE section_id = 's4'");

  // The keep list is trimmed, and its blank and repeated entries do no harm, which leaves s1 and
  // s3. Of the other two rows s4 is deleted, so only s2 changes and the count is 1.
  EXPECT_THAT(sections_->MarkProjectSectionsMissing(ctx_, "p1", {" s1 ", "", "s1", "s3"},
                                                    "2024-05-01T08:00:09Z"),
              testsupport::IsOkAndHolds(1));
  EXPECT_THAT(Statuses(), ElementsAre("s1=active", "s2=missing", "s3=active", "s4=deleted"));
  auto s2 = sections_->ListProjectSectionsByDocument(ctx_, "p1", " d1 ");
  PLUVO_ASSERT_OK(s2);
  // Row 1 of d1 is s2, because s1 sits on an earlier line. Its time is the one passed to the call,
  // 08:00:09.
  EXPECT_EQ((*s2)[1].updated_at, At(9));

  // With nothing to keep, s1 and s3 turn missing and s2, missing already, is counted again: 3
  // rows, still without the deleted s4.
  EXPECT_THAT(sections_->MarkProjectSectionsMissing(ctx_, "p1", {}, "later"),
              testsupport::IsOkAndHolds(3));
  EXPECT_THAT(Statuses(), ElementsAre("s1=missing", "s2=missing", "s3=missing", "s4=deleted"));
  // An id made of slashes and spaces names no project, so the call succeeds with 0 rows.
  EXPECT_THAT(sections_->MarkProjectSectionsMissing(ctx_, " // ", {}, ""),
              testsupport::IsOkAndHolds(0));
}

TEST_P(SectionTest, OtherDocumentsSectionIDsKeepDeletedRowsAndLeaveOutTheAskedOne) {
  AddProject("p2");
  // p2 gets a document that is also called d1. A query that matched on the document id alone would
  // mix the two projects.
  Exec(
      "INSERT INTO documents (project_id, id, relative_path, content_hash, observation_status, "
      "observed_at) VALUES ('p2', 'd1', '', 'h', 'present', ?)",
      At(0));
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(
      ctx_,
      {Observed("p1", "d1", "s1"), Observed("p1", "d1", "s2", 2), Observed("p1", "d2", "s3", 3),
       Observed("p1", "d2", "s4", 4), Observed("p2", "d1", "t1")}));
  // One deleted and one missing row. Both still appear in the expected lists, so status does not
  // filter this query.
  Exec("UPDATE document_sections SET status = 'deleted' WHERE section_id = 's4'");
  Exec("UPDATE document_sections SET status = 'missing' WHERE section_id = 's2'");

  // Each want list is in sorted order. An unknown document excludes nothing, so p1/nobody gives
  // all four ids, and an unknown project gives an empty list instead of an error.
  const struct {
    std::string project, document;
    std::vector<std::string> want;
  } cases[] = {
      {"p1", "d1", {"s3", "s4"}},
      {"p1", "d2", {"s1", "s2"}},
      {"p1", "nobody", {"s1", "s2", "s3", "s4"}},
      {" p1 ", "d2", {"s1", "s2"}},
      {"p2", "d1", {}},
      {"p2", "d2", {"t1"}},
      {"p3", "d1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + "/" + c.document);
    auto ids = sections_->ListOtherDocumentSectionIDs(ctx_, c.project, c.document);
    PLUVO_ASSERT_OK(ids);
    // Sorting keeps the test free of the order in which the query returns its rows.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, c.want);
  }
}

TEST_P(SectionTest, MetadataUpdatesOnlyTheirColumns) {
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(ctx_, {Observed("p1", "d1", "s1")}));
  using Updates = std::map<std::string, sqldb::Value>;
  // An empty update of an existing section succeeds and reports true.
  EXPECT_THAT(sections_->UpdateSectionMetadata(ctx_, "p1", "s1", {}),
              testsupport::IsOkAndHolds(true));
  // line_start is not a column this call may set. The key is passed over without an error, and the
  // last check finds the line still at 1.
  EXPECT_THAT(sections_->UpdateSectionMetadata(ctx_, "p1", "s1",
                                               Updates{{"line_start", sqldb::ToValue(99)}}),
              testsupport::IsOkAndHolds(true));
  // A blank project and an unknown section both report false, not an error.
  EXPECT_THAT(
      sections_->UpdateSectionMetadata(ctx_, " ", "s1", Updates{{"title", sqldb::ToValue("x")}}),
      testsupport::IsOkAndHolds(false));
  EXPECT_THAT(
      sections_->UpdateSectionMetadata(ctx_, "p1", "nope", Updates{{"title", sqldb::ToValue("x")}}),
      testsupport::IsOkAndHolds(false));
  // Column names cannot be bound as parameters, so a key that reached the statement would become
  // part of the SQL. The last key has to be dropped while the four known columns beside it are
  // written.
  EXPECT_THAT(sections_->UpdateSectionMetadata(
                  ctx_, "p1", " s1 ",
                  Updates{{"title", sqldb::ToValue("Hero")},
                          {"subtype", sqldb::ToValue("lead")},
                          {"metadata_json", sqldb::ToValue("{\"a\":2}")},
                          {"updated_at", sqldb::ToValue(At(7))},
                          {"line_start; DROP TABLE document_sections", sqldb::ToValue(1)}}),
              testsupport::IsOkAndHolds(true));
  auto rows = sections_->ListProjectSections(ctx_, "p1");
  PLUVO_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].title, "Hero");
  EXPECT_EQ((*rows)[0].subtype, "lead");
  EXPECT_EQ((*rows)[0].metadata_json, "{\"a\":2}");
  EXPECT_EQ((*rows)[0].updated_at, At(7));
  EXPECT_EQ((*rows)[0].line_start, 1);
}

// The TEST_P bodies run only through this instantiation; EngineName labels each run with its
// engine.
INSTANTIATE_TEST_SUITE_P(Engines, SectionTest, kEngines, EngineName);

// A plain TEST, since these functions need no database. The fallbacks differ: an unlisted type
// becomes "unknown", while an empty status becomes "active".
TEST(SectionValues, TypesAndStatusesNormalise) {
  EXPECT_EQ(NormalizeSectionType(" Storyboard "), "storyboard");
  EXPECT_EQ(NormalizeSectionType("episode"), "unknown");
  EXPECT_EQ(NormalizeSectionStatus(" DELETED "), "deleted");
  EXPECT_EQ(NormalizeSectionStatus(""), "active");
}

}  // namespace
}  // namespace pluvo::repository::documents
