// Documents written through the content store as the document service prepares them: the
// stored snapshot encoded from the Markdown and the sections observed in it, on a real
// SQLite file and on the PostgreSQL test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/documents/content_test_support.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/sections/section_observation.h"

namespace pluvo::service::documents {
namespace {

using repository::documents::DocumentContentModel;
using repository::documents::testing::At;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// The media link stands under section_a, while section_b holds only text, so the tests can act on
// section_b without touching the document's one media reference.
constexpr std::string_view kTwoScenes =
    "intro\n"
    "<!-- section-id: section_a -->\n"
    "## Scene A\n"
    "![](/api/v1/media-assets/a1/content)\n"
    "<!-- section-id: section_b -->\n"
    "## Scene B\n"
    "text";

class ContentStoreTest : public repository::documents::testing::ContentDatabaseTest {
 protected:
  void SetUp() override {
    ContentDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before AddProject goes on to use the store.
    if (IsSkipped() || HasFatalFailure()) return;
    AddProject("p1");
  }

  // The row and observed sections of the document at this version and text.
  struct Prepared {
    DocumentContentModel row;
    std::vector<repository::documents::DocumentSectionModel> sections;
    std::string hash;
  };
  // Row, sections and hash all come from the same text and version, so they agree with each other.
  // The creation time stays at At(0) while the update time moves with the version: version 2 gives
  // At(2). An encoding failure is recorded but does not stop the test, and the row then carries an
  // empty snapshot.
  Prepared Prepare(int64_t version, std::string_view content) {
    documentrecords::WorkspaceDocument doc;
    doc.id = "d1";
    doc.title = "Episode";
    doc.category = "scene";
    doc.version = version;
    doc.content = std::string(content);
    doc.updated_at = FormatRFC3339Nano(At(static_cast<int>(version)));
    Prepared p;
    Result<std::string> snapshot = EncodeDatabaseDocument(doc);
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().Message();
    p.row = {.project_id = "p1",
             .document_id = "d1",
             .version = version,
             .snapshot_json = snapshot.value_or(""),
             .created_at = At(0),
             .updated_at = At(static_cast<int>(version))};
    p.sections = sections::ObserveWorkspace("p1", {doc}, doc.updated_at);
    // Hashed from the Markdown itself, not from the encoded snapshot.
    p.hash = DocumentContentHash(content);
    return p;
  }

  Error Create(std::string_view content) {
    Prepared p = Prepare(1, content);
    return contents_->Create(ctx_, p.row, p.hash, p.sections);
  }
  // Takes the new version and passes the one before it as well: Update(2, ...) names 1, the
  // version Create writes.
  Result<bool> Update(int64_t version, std::string_view content) {
    Prepared p = Prepare(version, content);
    return contents_->Update(ctx_, p.row, version - 1, p.hash, p.sections);
  }
};

// Each step clears one obstacle: placement under a heading, the asset's existence, then its link
// to the project. Every attempt creates d1 at version 1, so the last succeeds only if the refused
// ones stored nothing.
TEST_P(ContentStoreTest, MediaMustStandUnderANamedReadyLinkedSection) {
  // The media line comes before the first heading. Asset a1 does not exist yet either, but
  // placement is the error reported.
  EXPECT_EQ(Create("/api/v1/media-assets/a1/content\n"
                   "<!-- section-id: section_a -->\n"
                   "## A")
                .Message(),
            "document association prevents change: 新增素材需要位于已命名标题下");
  EXPECT_EQ(Create(kTwoScenes).Message(), "文档素材不存在、已删除或未关联当前项目：a1");
  AddAsset("a1", "p1");
  EXPECT_EQ(Create(kTwoScenes).Message(), "文档素材不存在、已删除或未关联当前项目：a1")
      << "an asset of the project that is not linked to it";
  Link("p1", "a1");
  PLUVO_ASSERT_OK(Create(kTwoScenes));
  auto stored = contents_->Get(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(stored);
  auto back = DecodeDatabaseDocument(*stored);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->content, kTwoScenes);
  std::vector<repository::documents::DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].section_id, "section_b");
  EXPECT_EQ(rows[1].section_type, "scene");
}

TEST_P(ContentStoreTest, AHeadingWithACandidateMayBecomeAParagraphButNotVanish) {
  AddLinkedAsset("p1", "a1");
  PLUVO_ASSERT_OK(Create(kTwoScenes));
  // The candidate alone ties section_b down, since the text places a1 under section_a.
  AddCandidate("p1", "d1", "section_b", "a1");

  // Drops both the marker and the heading of section_b, leaving only its body text.
  auto removed = Update(2,
                        "intro\n"
                        "<!-- section-id: section_a -->\n"
                        "## Scene A\n"
                        "![](/api/v1/media-assets/a1/content)\n"
                        "text");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Message(),
            "document association prevents change: 标题 section_b "
            "有候选、已选素材或未结束的任务，不能删除或改为段落");

  // Version 2 is used again because the refused update left version 1 stored. The marker stays and
  // only the "## " goes, so section_b can still be found.
  EXPECT_THAT(Update(2,
                     "intro\n"
                     "<!-- section-id: section_a -->\n"
                     "## Scene A\n"
                     "![](/api/v1/media-assets/a1/content)\n"
                     "<!-- section-id: section_b -->\n"
                     "Scene B\n"
                     "text"),
              testsupport::IsOkAndHolds(true));
  std::vector<repository::documents::DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 2u);
  // The row is kept as detached rather than deleted, and its range shrinks to a single line.
  EXPECT_EQ(rows[1].status, "detached");
  EXPECT_EQ(rows[1].line_start, rows[1].line_end);
}

// Runs each test above once per engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, ContentStoreTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
