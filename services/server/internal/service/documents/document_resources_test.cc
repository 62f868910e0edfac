// The resource, relation and document-asset reads of the document service, on a real
// SQLite file and on the PostgreSQL test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Exercises the reads through the service's own calls, with stored documents and relations and a
// fake only for image counts. The fake returns preset rows or the error "boom", and notes the
// project and kind it was last asked for. The fixture hands it to the main service during setup
// and keeps a pointer, so a test can change its rows or make it fail between calls; those changes
// last until the test ends, which makes the order of steps matter. The whole suite runs once for
// each engine in the list.
class FakeCounter : public GeneratedAssetCounter {
 public:
  Result<std::vector<GeneratedAssetCount>> CountGeneratedAssetsBySection(
      const Context&, std::string_view project_id, std::string_view kind) const override {
    asked = std::string(project_id) + "/" + std::string(kind);
    if (fail) return Error("boom");
    return counts;
  }
  std::vector<GeneratedAssetCount> counts;
  bool fail = false;
  // Mutable because the counting method is const and still has to record the question.
  mutable std::string asked;
};

class DocumentResourcesTest : public testing::DocumentWriteTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or fatal failure in the base setup returns here rather than ending this method, so
    // the check keeps the lines below from using a database or service that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    // This repository works on the fixture's own database, so relations a test writes through it
    // are seen by the service.
    relations_ = std::make_shared<repository::documents::DocumentRelationRepository>(db_);
    counter_ = std::make_shared<FakeCounter>();
    service_->SetGeneratedAssetCounter(counter_);
  }

  documentrecords::WorkspaceDocument CreateOK(
      const std::string& project, const documentrecords::CreateWorkspaceDocumentRequest& request,
      const Service* service = nullptr) {
    // Without a given service the main one is used. A failed creation is recorded but does not
    // stop the test, which then goes on with an empty document.
    auto created = (service ? *service : *service_).CreateWorkspaceDocument(ctx_, project, request);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->document : documentrecords::WorkspaceDocument{};
  }

  std::shared_ptr<repository::documents::DocumentRelationRepository> relations_;
  std::shared_ptr<FakeCounter> counter_;
};

TEST_P(DocumentResourcesTest, ResourcesCarryTheirGeneratedImageCounts) {
  documentrecords::WorkspaceDocument amei = CreateOK(
      "p1", {.id = "c1", .title = "人物", .content = "## 阿梅\n\n少女", .category = "character"});
  // A reference document's heading must not become a resource, which is why a single one is
  // expected below.
  CreateOK("p1", {.id = "r1", .title = "资料", .content = "## 不算", .category = "reference"});
  auto listed = service_->ListWorkspaceDocumentResources(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->resources.size(), 1u);
  const std::string section = listed->resources[0].section_id;
  EXPECT_THAT(section, StartsWith("section_"));
  EXPECT_EQ(listed->resources[0].generated_image_count, 0);
  // Shows that the counter was asked for images of this project, so the zero above comes from an
  // empty answer and not from a skipped call.
  EXPECT_EQ(counter_->asked, "p1/image");

  // The first two rows trim to the same key, so 3 replaces 2. The third has no document id and is
  // ignored, so its 9 must not appear.
  counter_->counts = {{"c1", section, 2}, {" c1 ", section, 3}, {"", section, 9}};
  listed = service_->ListWorkspaceDocumentResources(ctx_, "p1");
  PLUVO_ASSERT_OK(listed);
  EXPECT_EQ(listed->resources[0].generated_image_count, 3) << "a later row for the same key wins";

  counter_->fail = true;
  auto failed = service_->ListWorkspaceDocumentResources(ctx_, "p1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "counting generated images for p1: boom");

  // The fake is still set to fail at this point, so a listing that reached it would return an
  // error.
  std::shared_ptr<const Service> acme = service_->ForAccount("acme");
  CreateOK("acme-project", {.title = "人物", .content = "## 阿强", .category = "character"},
           acme.get());
  auto theirs = acme->ListWorkspaceDocumentResources(ctx_, "acme-project");
  PLUVO_ASSERT_OK(theirs) << "account views have no counter to fail";
  ASSERT_EQ(theirs->resources.size(), 1u);
  EXPECT_EQ(theirs->resources[0].generated_image_count, 0);
  // An id of slashes cleans to nothing and is refused before the counter, still failing, could be
  // asked.
  EXPECT_EQ(service_->ListWorkspaceDocumentResources(ctx_, "///").error().Message(),
            "projectId is required");
}

TEST_P(DocumentResourcesTest, ProjectResourcesListOnlyPermanentIdsInPages) {
  CreateOK(
      "p1",
      {.id = "c1", .title = "人物", .content = "## 阿[梅]\n\n## 阿强", .category = "character"});
  CreateOK("p1", {.id = "s1", .title = "场景", .content = "## 街", .category = "scene"});
  // Stored without the creation call, this heading has no permanent section id, so the query has
  // to leave it out.
  StoreRaw("p1", "old", "## 旧人物", "character");

  // A limit of zero still returns all three resources, two characters and one scene, on one page.
  auto all = service_->QueryProjectResources(ctx_, "p1", "", 0, 0);
  PLUVO_ASSERT_OK(all);
  ASSERT_EQ(all->total, 3);
  EXPECT_FALSE(all->complete) << "the unmarked heading was left out";
  EXPECT_EQ(all->resources[0].document_version, 1);
  // The title's square brackets are escaped in the mention, since a bare one could end the link
  // label early.
  EXPECT_THAT(all->resources[0].mention,
              ::testing::MatchesRegex(R"(@\[阿\\\[梅\\\]\]\(mention://c1/section_[0-9a-f]{16}\))"));

  // Offset 1 with limit 1 takes the second of two characters. The page ends at 2, which equals the
  // total, so there is no next offset.
  auto page = service_->QueryProjectResources(ctx_, "p1", "character", 1, 1);
  PLUVO_ASSERT_OK(page);
  ASSERT_EQ(page->resources.size(), 1u);
  EXPECT_EQ(page->resources[0].title, "阿强");
  EXPECT_EQ(page->total, 2);
  EXPECT_FALSE(page->next_offset.has_value());

  // Offset 5 lies past the single scene and gives an empty page, not an error. The answer is
  // complete because the heading left out is a character, which the type filter removes first.
  auto scenes = service_->QueryProjectResources(ctx_, "p1", "scene", 5, 10);
  PLUVO_ASSERT_OK(scenes);
  EXPECT_TRUE(scenes->resources.empty());
  EXPECT_TRUE(scenes->complete);
  EXPECT_EQ(service_->QueryProjectResources(ctx_, "p1", "Character", 0, 0).error().Message(),
            "invalid_type");
}

TEST_P(DocumentResourcesTest, RelationsAreListedAndDerivingIsReadOnly) {
  // A project with no relations gives an empty list and no error.
  auto empty = service_->ListDocumentRelations(ctx_, "p1", {});
  PLUVO_ASSERT_OK(empty);
  EXPECT_EQ(empty->project_id, "p1");
  EXPECT_TRUE(empty->relations.empty());

  repository::documents::DocumentRelationModel relation;
  relation.id = "rel-1";
  relation.source_document_id = "c1";
  relation.source_section_id = "section_a";
  // The model sets neither a relation type nor times, yet the listing below shows "derived_from"
  // and a creation time, so the write has to supply them.
  PLUVO_ASSERT_OK(relations_->ReplaceTargetDerivedRelations(ctx_, "p1", "d2", {relation}));
  // The spaces around the target id must not keep the filter from matching.
  auto listed = service_->ListDocumentRelations(ctx_, "p1", {.target_document_id = " d2 "});
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->relations.size(), 1u);
  EXPECT_EQ(listed->relations[0].source_section_id, "section_a");
  EXPECT_EQ(listed->relations[0].relation_type, "derived_from");
  EXPECT_FALSE(listed->relations[0].created_at.empty());

  auto foreign = service_->ForAccount("acme")->ListDocumentRelations(ctx_, "p1", {});
  ASSERT_FALSE(foreign.ok()) << "p1 is not acme's";
  EXPECT_TRUE(repository::IsRecordNotFound(foreign.error())) << foreign.error().Message();
  // The same account view can list its own project, so the refusal above depends on the project
  // and not on the view.
  PLUVO_EXPECT_OK(service_->ForAccount("acme")->ListDocumentRelations(ctx_, "acme-project", {}));

  auto invalid = service_->ListDocumentRelations(ctx_, " / ", {});
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(documentrecords::IsDocumentRelationValidationError(invalid.error()));
  EXPECT_TRUE(
      Is(service_->CreateDerivedWorkspaceDocument(ctx_, "p1", {}).error(), ErrDocumentsReadOnly));
}

TEST_P(DocumentResourcesTest, DocumentAssetsJoinEmbeddedAndRecordedUses) {
  AddLinkedAsset("p1", "a1");
  // The markers fix the section ids so that the test can name them, and the deeper heading makes
  // section_b a child of section_a. The image stands in section_a, before the child begins.
  CreateOK("p1", {.id = "c1",
                  .title = "人物",
                  .content = "<!-- section-id: section_a -->\n## 阿梅\n\n"
                             "![](/api/v1/media-assets/a1/content)\n\n"
                             "<!-- section-id: section_b -->\n### 细节",
                  .category = "character"});
  // Gives a1 a second use in the section that already embeds it, so one asset has to come back
  // with two relations.
  AddCandidate("p1", "c1", "section_a", "a1");
  AddAsset("ghost");  // of no project and not linked: the library does not show it here
  // No marker in the content names this section, so the use has to be reported with its target
  // missing.
  AddCandidate("p1", "c1", "section_gone", "ghost");

  auto all = service_->QueryDocumentAssets(ctx_, "p1", "c1", 0, "", false, "", "", 0, 0);
  PLUVO_ASSERT_OK(all);
  EXPECT_EQ(all->document_version, 1);
  ASSERT_EQ(all->assets.size(), 2u);
  const documentrecords::DocumentAsset& a1 = all->assets[0];
  EXPECT_EQ(a1.asset_id, "a1");
  EXPECT_EQ(a1.status, "ready");
  EXPECT_EQ(a1.url, "/api/v1/media-assets/a1/content");
  ASSERT_EQ(a1.relations.size(), 2u);
  // Both uses are in section_a, so their types decide the order and "candidate" sorts before
  // "embedded".
  EXPECT_EQ(a1.relations[0].type, "candidate");
  EXPECT_EQ(a1.relations[1].type, "embedded");
  EXPECT_EQ(a1.relations[1].section_title, "阿梅");
  EXPECT_EQ(all->assets[1].status, "missing");
  EXPECT_TRUE(all->assets[1].relations[0].target_missing);

  // Descendants are followed downwards only: asking for the child must not bring in the image of
  // its parent.
  auto images =
      service_->QueryDocumentAssets(ctx_, "p1", "c1", 1, "section_b", true, "", "image", 0, 10);
  PLUVO_ASSERT_OK(images);
  EXPECT_TRUE(images->assets.empty()) << "section_b has no media of its own or below it";
  auto below = service_->QueryDocumentAssets(ctx_, "p1", "c1", 1, "section_a", true, "embedded",
                                             "image", 0, 10);
  PLUVO_ASSERT_OK(below);
  ASSERT_EQ(below->assets.size(), 1u);
  // The relation filter drops the candidate use and keeps the embedded one, so the asset remains
  // with one relation instead of two.
  EXPECT_EQ(below->assets[0].relations.size(), 1u);

  struct Case {
    int64_t expected;
    std::string section, relation, kind;
    int64_t offset;
    std::string error;
  };
  // Each row breaks one rule and keeps the rest valid. The stored version is 1, so 2 conflicts,
  // while the last three rows pass 1 to get beyond the version checks.
  const Case cases[] = {
      {2, "", "", "", 0, "version_conflict: read the document again"},
      {0, "", "", "", 10, "expectedVersion is required for continuation"},
      {1, "", "linked", "", 0, "invalid_relation"},
      {1, "", "", "pdf", 0, "invalid_kind"},
      {1, "section_zz", "", "", 0, "section_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto answer = service_->QueryDocumentAssets(ctx_, "p1", "c1", c.expected, c.section, false,
                                                c.relation, c.kind, c.offset, 0);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), c.error);
  }
  EXPECT_EQ(service_->QueryDocumentAssets(ctx_, "p1", "none", 0, "", false, "", "", 0, 0)
                .error()
                .Message(),
            "document_not_found");
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentResourcesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
