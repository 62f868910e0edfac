// Section versions on a real SQLite file and on the PostgreSQL test server: the newest
// version standing in for an equal one, insert-if-absent over an existing id, the
// newest-first listing and the refusals of incomplete versions.
#include "services/server/internal/repository/documents/section_version_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/repository/documents/content_test_support.h"

namespace pluvo::repository::documents {
namespace {

using projects::testing::EngineName;
using projects::testing::kEngines;
using testing::At;

// Adds a version repository on the fixture's database, with project p1 and documents d1 and d2
// already stored.
class SectionVersionTest : public testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    versions_ = std::make_unique<DocumentSectionVersionRepository>(db_);
    AddProject("p1");
    for (std::string doc : {"d1", "d2"}) {
      Exec(
          "INSERT INTO documents (project_id, id, relative_path, content_hash, "
          "observation_status, observed_at) VALUES ('p1', ?, '', 'h', 'present', ?)",
          doc, At(0));
    }
  }
  void TearDown() override {
    // The repository shares ownership of the database handle, so it is released before the base
    // class tears the database down.
    versions_.reset();
    ContentDatabaseTest::TearDown();
  }

  // Project and section are the same for all versions built here, so they compete for the place of
  // the newest one. The seconds decide that order.
  static DocumentSectionVersionModel Version(std::string id, std::string markdown, std::string hash,
                                             int seconds, std::string document = "d1") {
    return {.id = std::move(id),
            .project_id = "p1",
            .document_id = std::move(document),
            .section_id = "section_a",
            .section_markdown = std::move(markdown),
            .content_hash = std::move(hash),
            .created_at = At(seconds)};
  }

  // Passes padded ids, so each listing also checks that they are trimmed. The default limit of 0
  // lists everything.
  std::vector<std::string> ListedIDs(int64_t limit = 0) {
    std::vector<std::string> out;
    auto rows = versions_->ListDocumentSectionVersions(ctx_, " p1 ", " section_a ", limit);
    PLUVO_EXPECT_OK(rows);
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row.id);
    }
    return out;
  }

  std::unique_ptr<DocumentSectionVersionRepository> versions_;
};

TEST_P(SectionVersionTest, TheNewestVersionStandsInForTheSameContentOfTheSameDocument) {
  // The id and hash are padded on purpose; the returned version must carry them trimmed.
  auto first = versions_->InsertSectionVersionIfLatestHashChanged(
      ctx_, Version(" v1 ", "## A\nbody", " h1 ", 1));
  PLUVO_ASSERT_OK(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->version.id, "v1");
  EXPECT_EQ(first->version.content_hash, "h1");

  // The same hash, or the same text in version form, returns the stored row.
  struct Case {
    const char* name;
    DocumentSectionVersionModel version;
  };
  // Each case matches v1 in one way only. v2 has other text under the same hash, and v3 has
  // another hash over text that differs only in its line ends.
  for (const Case& c :
       {Case{"same hash", Version("v2", "other", "h1", 2)},
        Case{"same version form", Version("v3", "## A\r\nbody\r\n\r\n", "hx", 3)}}) {
    SCOPED_TRACE(c.name);
    auto again = versions_->InsertSectionVersionIfLatestHashChanged(ctx_, c.version);
    PLUVO_ASSERT_OK(again);
    EXPECT_FALSE(again->created);
    // Compares the whole row, created_at included: the stored version comes back untouched, not
    // the one passed in.
    EXPECT_EQ(again->version, first->version);
  }

  // Another document's copy of the section is a version of its own.
  auto moved = versions_->InsertSectionVersionIfLatestHashChanged(
      ctx_, Version("v4", "## A\nbody", "h1", 4, "d2"));
  PLUVO_ASSERT_OK(moved);
  EXPECT_TRUE(moved->created);
  // Only the newest counts: the first text again after another is stored anew.
  PLUVO_ASSERT_OK(versions_->InsertSectionVersionIfLatestHashChanged(
      ctx_, Version("v5", "changed", "h2", 5, "d2")));
  // v6 has the content of v4, but v5 is the newest by now and differs from it, so v6 is inserted.
  auto back = versions_->InsertSectionVersionIfLatestHashChanged(
      ctx_, Version("v6", "## A\nbody", "h1", 6, "d2"));
  PLUVO_ASSERT_OK(back);
  EXPECT_TRUE(back->created);

  // Newest first by seconds 6, 5, 4 and 1. v2 and v3 are absent because v1 stood in for them.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"v6", "v5", "v4", "v1"}));
  EXPECT_EQ(ListedIDs(2), (std::vector<std::string>{"v6", "v5"}));
}

TEST_P(SectionVersionTest, CreateIfAbsentReturnsAnIdenticalRowAndRefusesADifferentOne) {
  const DocumentSectionVersionModel v = Version("v1", "text", "h1", 1);
  auto created = versions_->CreateSectionVersionIfAbsent(ctx_, v);
  PLUVO_ASSERT_OK(created);
  EXPECT_TRUE(created->created);
  // Only the time differs, 9 instead of 1. It takes no part in the comparison, and the stored time
  // stays.
  auto same = versions_->CreateSectionVersionIfAbsent(ctx_, Version("v1", "text", "h1", 9));
  PLUVO_ASSERT_OK(same);
  EXPECT_FALSE(same->created);
  EXPECT_EQ(same->version.created_at, At(1));

  // The hash is the same, but the text differs: this path compares every content field and does
  // not let the hash speak for the text.
  auto differs = versions_->CreateSectionVersionIfAbsent(ctx_, Version("v1", "text 2", "h1", 9));
  ASSERT_FALSE(differs.ok());
  EXPECT_EQ(differs.error().Message(),
            "document section version id v1 conflicts with existing content");
  // The newest-version write meets the same conflict when its id exists for other text.
  auto latest =
      versions_->InsertSectionVersionIfLatestHashChanged(ctx_, Version("v1", "text 3", "h3", 9));
  // The newest row differs in hash and text, so the write goes on to the insert, where the id v1
  // is already taken.
  ASSERT_FALSE(latest.ok());
  // Neither refused write left a row behind.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"v1"}));
}

TEST_P(SectionVersionTest, IncompleteVersionsAreRefusedBeforeAnyWrite) {
  struct Case {
    DocumentSectionVersionModel version;
    std::string message;
  };
  // Starts from a complete version and spoils a single field, so the expected message can only
  // come from that field.
  auto with = [](auto change) {
    DocumentSectionVersionModel v = Version("v1", "text", "h1", 1);
    change(v);
    return v;
  };
  // The blank values use spaces, a tab and a line end as well as the empty string, since the check
  // runs after trimming.
  const std::vector<Case> cases = {
      {with([](auto& v) { v.id = " "; }), "document section version id is required"},
      {with([](auto& v) { v.project_id = " "; }),
       "document section version project id is required"},
      {with([](auto& v) { v.document_id = ""; }),
       "document section version document id is required"},
      {with([](auto& v) { v.section_id = " "; }),
       "document section version section id is required"},
      {with([](auto& v) { v.section_markdown = " \n\t"; }),
       "document section version markdown is required"},
      {with([](auto& v) { v.content_hash = " "; }),
       "document section version content hash is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Both write paths share the same check, so testing one entry point is enough for the
    // messages.
    auto result = versions_->InsertSectionVersionIfLatestHashChanged(ctx_, c.version);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), c.message);
  }
  // None of the refused versions was stored.
  EXPECT_TRUE(ListedIDs().empty());
}

TEST_P(SectionVersionTest, GetFindsAnyProjectsVersionAndReportsAbsence) {
  PLUVO_ASSERT_OK(versions_->CreateSectionVersionIfAbsent(ctx_, Version("v1", "text", "h1", 1)));
  // Compares the full row, so the creation time has to survive the round trip through each engine.
  EXPECT_THAT(versions_->GetDocumentSectionVersion(ctx_, " v1 "),
              testsupport::IsOkAndHolds(Version("v1", "text", "h1", 1)));
  // The two blank ids are answered before any query, "missing" by the query itself. Callers see
  // the same error for all three.
  for (std::string id : {"", "  ", "missing"}) {
    auto missing = versions_->GetDocumentSectionVersion(ctx_, id);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(Is(missing.error(), sqldb::ErrRecordNotFound())) << missing.error().Message();
  }
  // Unlike the lookup by id, a listing with a blank section id succeeds with no rows.
  auto none = versions_->ListDocumentSectionVersions(ctx_, "p1", " ", 0);
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(SectionVersionTest, DeletingTheDocumentDeletesItsVersions) {
  PLUVO_ASSERT_OK(versions_->CreateSectionVersionIfAbsent(ctx_, Version("v1", "text", "h1", 1)));
  // Deletes the document with plain SQL and no repository call, so the version can only disappear
  // through the database's own rules.
  Exec("DELETE FROM documents WHERE project_id = 'p1' AND id = 'd1'");
  EXPECT_TRUE(ListedIDs().empty());
}

// Without this line the TEST_P bodies above would not run on any engine.
INSTANTIATE_TEST_SUITE_P(Engines, SectionVersionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::repository::documents
