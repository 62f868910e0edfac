// Document context: sections and their block ids, mention links in documents, and the
// checks that tie a document context to its request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"
#include "services/server/internal/service/generation/inputs/memory_documents.h"
#include "services/server/internal/service/generation/inputs/mention_markdown.h"
#include "services/server/internal/service/generation/inputs/reference_test_doubles.h"

namespace pluvo::service::generation::inputs {
namespace {

using domain::generationrecords::GenerationDocumentContext;
using domain::generationrecords::GenerationMessageRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MentionSectionTest, BlockIdsFromMarkersHashesAndOccurrences) {
  // 22ci is 96354 in base 36, that is 2*46656 + 2*1296 + 12*36 + 18. The empty text hashes to
  // zero, which must still give one digit.
  EXPECT_EQ(GenerationJSHashBase36("abc"), "22ci");
  EXPECT_EQ(GenerationJSHashBase36(""), "0");
  // Each heading here takes a different route to its id: a plain hash, a marker with a blank line
  // below it, a repeated title, a marker already taken, and a marker cut off from its heading by
  // text.
  const std::string content =
      "# Title\n"
      "## Hero\n"
      "first\n"
      "### Detail\n"
      "inside\n"
      "<!-- section-id: villain -->\n"
      "\n"
      "## Villain\n"
      "second\n"
      "## Hero\n"
      "third\n"
      "<!-- section-id: villain -->\n"
      "## Twin\n"
      "<!-- section-id: lost -->\n"
      "text between\n"
      "##   Spaced   Out \n";
  // The second Hero is hashed with occurrence 2, so it differs from the first. Twin sits under the
  // villain marker, which the earlier heading has used, and falls back to its hash. The lost
  // marker names nothing because "text between" is the nearest line above the last heading, whose
  // inner blanks are collapsed before hashing.
  EXPECT_THAT(GenerationDocumentSectionBlockIDs("d1", content),
              ElementsAre("section-64a8u", "villain", "section-n5wn1",
                          CreateGenerationDocumentSectionBlockID("d1", 1, "Twin"),
                          CreateGenerationDocumentSectionBlockID("d1", 1, "Spaced Out")));
  // The same heading in another document gets another id.
  EXPECT_NE(GenerationDocumentSectionBlockIDs("d2", content)[0], "section-64a8u");
  // A level-3 heading stays in its section; the next section's marker does not.
  EXPECT_EQ(GenerationDocumentSectionByBlockID("section-64a8u", "d1", content),
            "## Hero\nfirst\n### Detail\ninside");
  // The id is trimmed before the search. The section stops before the marker above Twin, although
  // that marker was a repeat and gave Twin no id.
  EXPECT_EQ(GenerationDocumentSectionByBlockID(" section-n5wn1 ", "d1", content), "## Hero\nthird");
  EXPECT_EQ(GenerationDocumentSectionByBlockID("missing", "d1", content), std::nullopt);
  // The level-one title and the level-three heading open no section of their own.
  EXPECT_EQ(GenerationDocumentSections("d1", content).size(), 5u);
}

TEST(MentionSectionTest, MentionLinksAndImageLines) {
  // The first label holds an escaped bracket that must not end it, and its href is in angle
  // brackets. The two asset links differ only in where the id stands: in the path after three
  // slashes, or in the host after two.
  const std::string text =
      R"(@[Li \] Bai](<mention://d1/section-1>) and @[cat](asset:///a%201) @[bad](asset://a%201) )"
      R"(@[doc](mention://d2) @[s](mention://d2?kind=section) @[x](https://not) )"
      R"(@[again](mention://d1/section-1))";
  auto links = FindMentionLinks(text);
  // Finding links does not judge the href, so the https link is counted here and dropped only when
  // mentions are read.
  ASSERT_EQ(links.size(), 7u);
  EXPECT_EQ(links[0].label, "Li ] Bai");
  EXPECT_EQ(links[0].href, "mention://d1/section-1");
  auto mentions = GenerationMentionsFromMarkdown(text);
  ASSERT_EQ(mentions.size(), 4u);
  EXPECT_EQ(mentions[0].kind, "section");
  EXPECT_EQ(mentions[0].block_id, "section-1");
  EXPECT_EQ(mentions[1].kind, "asset");
  EXPECT_EQ(mentions[1].asset_id, "a 1");
  EXPECT_EQ(mentions[2].kind, "document");
  EXPECT_EQ(mentions[3].kind, "section");
  // Without a path the kind=section query alone makes this a section mention, so it has no block
  // id.
  EXPECT_EQ(mentions[3].block_id, "");

  // The lines cover a media route, an angle-bracketed project route with blanks around it, a
  // pending placeholder, SVG data, an image inside running text, a plain URL, and the first asset
  // again through another host and route.
  auto images = GenerationImageReferencesFromMarkdown(
      "![a](/api/v1/media-assets/m1/content)\n"
      "  ![b](</api/v1/projects/p1/assets/x/content>)  \n"
      "![quorvel-pluvo-section-image-pending:1](https://x/p.png)\n"
      "![c](data:image/svg+xml;base64,AAAA)\n"
      "text ![d](https://x/inline.png)\n"
      "![e](https://x/e.png)\n"
      "![again](http://localhost/api/media/assets/m1/thumbnail)");
  // The content and thumbnail routes of m1 give one id, and the project route stays a URL.
  EXPECT_THAT(images.media_asset_ids, ElementsAre("m1"));
  EXPECT_THAT(images.urls, ElementsAre("/api/v1/projects/p1/assets/x/content", "https://x/e.png"));
}

class MentionDocumentContextTest : public ::testing::Test {
 protected:
  // Runs before each test on newly built stores, so versions recorded by one test are not seen by
  // another.
  void SetUp() override {
    documents_->Put("p1",
                    {.id = "d1",
                     .content = "<!-- section-id: s1 -->\n## Hero\nA hero @[cat](asset://pa)\n"
                                "![pic](/api/v1/media-assets/m1/content)\n"
                                "## Other\n![o](https://x/o.png)",
                     .category = "character"});
    // The image here reaches a request only through a mention of the whole document.
    documents_->Put("p1", {.id = "one", .content = "intro\n## Only\n![x](https://x/only.png)"});
    project_assets_->Put(
        {.id = "pa", .project_id = "p1", .url = "/api/v1/projects/p1/assets/pa/content"});
    documents_->PutProjectConfig("p1", {.name = "  Moon  "});
  }

  std::shared_ptr<MemoryDocuments> documents_ = std::make_shared<MemoryDocuments>();
  std::shared_ptr<testing::FakeProjectAssets> project_assets_ =
      std::make_shared<testing::FakeProjectAssets>();
  // Declared last because its initialiser reads the two members above, and members are initialised
  // in declaration order.
  ContextResolver resolver_{documents_, nullptr, project_assets_};
};

TEST_F(MentionDocumentContextTest, SectionTextBecomesPromptAndReferences) {
  GenerationMessageRequest request{
      .project_id = "p1",
      .document_context = GenerationDocumentContext{.document_id = " d1 ", .section_id = "s1"},
      .reference_urls = {"https://x/given.png"}};
  PLUVO_ASSERT_OK(resolver_.ApplyDocumentContext(Context(), &request));
  EXPECT_EQ(request.document_id, "d1");
  EXPECT_EQ(request.section_id, "s1");
  // The request named no version, so resolving the section recorded one and wrote its id back.
  EXPECT_EQ(request.source_section_version_id, "version-1");
  EXPECT_EQ(request.resource_type, "character");
  // The prompt starts at the heading, without the marker above it, loses its image line, and ends
  // before the Other section.
  EXPECT_EQ(request.prompt, "## Hero\nA hero @[cat](asset://pa)");
  // Images of the section itself are its own prompt material, not references.
  EXPECT_THAT(request.reference_asset_ids, IsEmpty());
  // The given URL stays first, and the asset mentioned in the section text follows it.
  EXPECT_THAT(request.reference_urls,
              ElementsAre("https://x/given.png", "/api/v1/projects/p1/assets/pa/content"));

  // The recorded version is found again, and a given prompt keeps its own mentions.
  GenerationMessageRequest again{.project_id = "p1",
                                 .document_id = "d1",
                                 .section_id = "s1",
                                 .source_section_version_id = "version-1",
                                 .prompt = "mine @[doc](mention://one)"};
  // Depends on the call above, which recorded version-1 for the same section text.
  PLUVO_ASSERT_OK(resolver_.ApplyDocumentContext(Context(), &again));
  EXPECT_EQ(again.prompt, "mine @[doc](mention://one)");
  // The section's mention still adds its asset although its text is not the prompt; the image of
  // the document mentioned in the prompt comes after it.
  EXPECT_THAT(again.reference_urls,
              ElementsAre("/api/v1/projects/p1/assets/pa/content", "https://x/only.png"));
  // The configured name is trimmed, and a project without a configuration gives an empty name.
  EXPECT_EQ(resolver_.ProjectName(Context(), "p1"), "Moon");
  EXPECT_EQ(resolver_.ProjectName(Context(), "p2"), "");
}

TEST_F(MentionDocumentContextTest, RefusesContextsThatDisagree) {
  struct Case {
    const char* name;
    GenerationMessageRequest request;
    const char* error;  // "" when left unchanged without error
  };
  // Several cases leave out the project or name a document that was not stored, and still expect
  // the message about the disagreeing fields. The stale version v9 was never recorded, so it
  // cannot stand for the current text of s1.
  const Case cases[] = {
      {"no context", {.document_id = "d1", .prompt = "p"}, ""},
      {"other document",
       {.document_id = "d2", .document_context = GenerationDocumentContext{.document_id = "d1"}},
       "documentContext.documentId does not match documentId"},
      {"no document",
       {.document_context = GenerationDocumentContext{}},
       "documentContext.documentId is required"},
      {"version without section",
       {.document_id = "d1", .source_section_version_id = "v1"},
       "sectionId is required when sectionVersionId is provided"},
      {"other project",
       {.project_id = "p1",
        .document_context = GenerationDocumentContext{.project_id = "p2", .document_id = "d1"}},
       "documentContext.projectId does not match projectId"},
      {"other section",
       {.section_id = "a",
        .document_context = GenerationDocumentContext{.document_id = "d1", .section_id = "b"}},
       "documentContext.sectionId does not match sectionId"},
      {"stale version",
       {.project_id = "p1",
        .document_id = "d1",
        .section_id = "s1",
        .source_section_version_id = "v9"},
       "document section version v9 does not match the current saved section content"},
      {"unknown document",
       {.project_id = "p1", .document_context = GenerationDocumentContext{.document_id = "zz"}},
       "文档不存在：zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, since the call writes into the request and the original is needed for
    // comparison.
    GenerationMessageRequest request = c.request;
    Error err = resolver_.ApplyDocumentContext(Context(), &request);
    if (*c.error == '\0') {
      PLUVO_EXPECT_OK(err);
      EXPECT_EQ(request.prompt, c.request.prompt);
      EXPECT_THAT(request.reference_urls, IsEmpty());
    } else {
      // A failed ASSERT leaves the whole test, so later cases would not run; the trace names the
      // case that stopped it.
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  // Without a document source, a request that carries a document context gets an error.
  ContextResolver unwired(nullptr, nullptr, nullptr);
  GenerationMessageRequest request{.document_context =
                                       GenerationDocumentContext{.document_id = "d1"}};
  EXPECT_EQ(unwired.ApplyDocumentContext(Context(), &request).Message(),
            "workspace document resolver is not configured");
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
