// Ticking resources into sections through the document service, on a real SQLite file and
// on the PostgreSQL test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/document_write_test_support.h"
#include "services/server/internal/service/documents/sections/legacy_block_id.h"
#include "services/server/internal/service/documents/sections/section_markers.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::WorkspaceDocumentSectionMentionRequest;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::HasSubstr;

const documentrecords::WorkspaceSectionMentionReference kAmei{
    .document_id = " c1 ", .block_id = "section_x", .title = " 阿梅 ", .category = "character"};

class SectionMentionUpdateTest : public testing::DocumentWriteTest {
 protected:
  // Sends kAmei as the reference for ticks and unticks alike. The expected version has no default,
  // so each call states which version it believes is current.
  Result<documentrecords::WorkspaceDocumentMutationResponse> Tick(const std::string& id,
                                                                  const std::string& section,
                                                                  std::optional<int64_t> expected,
                                                                  bool selected = true) {
    return service_->UpdateWorkspaceDocumentSectionMention(
        ctx_, "p1", id,
        WorkspaceDocumentSectionMentionRequest{.section_id = section,
                                               .reference = kAmei,
                                               .selected = selected,
                                               .expected_version = expected});
  }
  // Sums over every stored document, so a write that raises a version shows up whichever document
  // it touched.
  int64_t Versions() { return Count("SELECT SUM(version) FROM document_contents"); }
};

// Follows d1 through its versions: the tick takes it from 1 to 2, the repeated tick leaves it at
// 2, a request still expecting 1 is refused, and the untick takes it to 3.
TEST_P(SectionMentionUpdateTest, TickWritesOnceAndTheSecondTickIsNoChange) {
  StoreRaw("p1", "c1", "<!-- section-id: section_x -->\n## 阿梅", "character");
  StoreRaw("p1", "d1", "<!-- section-id: section_a -->\n## 场景\n正文");

  // The section id is padded on purpose; it still finds the marker section_a.
  auto ticked = Tick("d1", " section_a ", 1);
  PLUVO_ASSERT_OK(ticked);
  EXPECT_EQ(ticked->document.version, 2);
  EXPECT_EQ(
      ticked->document.content,
      "<!-- section-id: section_a -->\n## 场景\n\n引用资源： @[阿梅](mention://c1/section_x)\n"
      "正文");
  // The text in the response has to be the text in the table, not merely the result of the edit.
  EXPECT_EQ(Stored("p1", "d1").content, ticked->document.content);
  ASSERT_EQ(ticked->state.documents.size(), 2u);

  const int64_t versions = Versions();
  auto again = Tick("d1", "section_a", 2);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->document.version, 2);
  EXPECT_EQ(again->document.content, ticked->document.content);
  EXPECT_EQ(again->state.documents.size(), 2u);
  EXPECT_EQ(Versions(), versions) << "no write";

  // The same untick succeeds a few lines down with version 2, so the outdated number alone causes
  // this refusal.
  auto stale = Tick("d1", "section_a", 1, false);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(documentrecords::IsWorkspaceVersionConflict(stale.error()));

  auto unticked = Tick("d1", "section_a", 2, false);
  PLUVO_ASSERT_OK(unticked);
  // The resource line goes away with its last mention, but the blank line put in before it stays.
  // A tick followed by an untick therefore does not restore the first text byte for byte: it had
  // one line break after the heading, now there are two.
  EXPECT_EQ(unticked->document.content, "<!-- section-id: section_a -->\n## 场景\n\n正文");
  EXPECT_EQ(unticked->document.version, 3);
}

TEST_P(SectionMentionUpdateTest, RequestsAreCheckedBeforeTheDocumentIsRead) {
  StoreRaw("p1", "d1", "<!-- section-id: section_a -->\n## 场景");
  struct Case {
    std::string name;
    WorkspaceDocumentSectionMentionRequest request;
    std::string error;
  };
  // The first four are refused from the request alone. UnknownSection passes those checks and
  // fails when the section is looked up in the loaded text. Each case is valid apart from the one
  // thing it names, so the message shows which check answered.
  const Case cases[] = {
      {"NoExpectedVersion",
       {.section_id = "section_a", .reference = kAmei, .selected = true},
       "invalid document input: expectedVersion is required"},
      {"BadSectionId",
       {.section_id = "intro", .reference = kAmei, .selected = true, .expected_version = 1},
       "sectionId is required"},
      {"NoDocument",
       {.section_id = "section_a",
        .reference = {.document_id = " ", .title = "x"},
        .selected = true,
        .expected_version = 1},
       "reference.documentId is required"},
      {"NoTitleForATick",
       {.section_id = "section_a",
        .reference = {.document_id = "c1"},
        .selected = true,
        .expected_version = 1},
       "reference.title is required"},
      {"UnknownSection",
       {.section_id = "section_zz", .reference = kAmei, .selected = true, .expected_version = 1},
       "文档 section 不存在：section_zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = service_->UpdateWorkspaceDocumentSectionMention(ctx_, "p1", "d1", c.request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), c.error);
  }
  // This request is well formed, so the error comes from the document lookup and is a missing
  // record rather than invalid input.
  auto missing = Tick("nothing", "section_a", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));
  // Still the version it was stored with: none of the refused requests wrote anything.
  EXPECT_EQ(Stored("p1", "d1").version, 1);
}

// In a storyboard document the mention goes into the group's own 本组资源 line instead of a new 引用资源
// line. For section_a the placeholder 无 gives way to the name and its mention.
TEST_P(SectionMentionUpdateTest, StoryboardGroupsKeepOneResourceLine) {
  StoreRaw("p1", "c1", "<!-- section-id: section_x -->\n## 阿梅", "character");
  StoreRaw("p1", "sb",
           "<!-- section-id: section_a -->\n## 第1组\n\n本组资源：无\n\n画面\n"
           "<!-- section-id: section_b -->\n## 第2组\n本组资源：阿梅：@[阿梅](mention://c1/"
           "section_x)，还有路人",
           "storyboard");
  auto ticked = Tick("sb", "section_a", 1);
  PLUVO_ASSERT_OK(ticked);
  EXPECT_THAT(ticked->document.content,
              HasSubstr("## 第1组\n\n本组资源：阿梅：@[阿梅](mention://c1/section_x)\n\n画面\n"));

  const std::string before = Stored("p1", "sb").content;
  // The line of section_b has free text after the mention (还有路人), so it cannot be rebuilt from
  // mentions alone and the edit is refused. The expected version is 2 because the tick on
  // section_a raised it, though that was another section.
  auto unsafe = Tick("sb", "section_b", 2, false);
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().Message(),
            "本组资源包含无法安全整理的内容，请将资源写成“名称：@引用”，并将其他说明放到正文");
  EXPECT_EQ(Stored("p1", "sb").content, before);
  // The count from the first tick: the refused edit left both text and version alone.
  EXPECT_EQ(Stored("p1", "sb").version, 2);
}

TEST_P(SectionMentionUpdateTest, LegacyAddressedSectionGetsACanonicalMarkerInTheSameWrite) {
  StoreRaw("p1", "d1", "前言\n## 场景\n正文");
  // The section has no marker, so it is addressed by an id computed from the document id, the
  // heading's level and occurrence, and its text.
  const std::string legacy = sections::LegacyBlockID("d1", 2, 1, "场景");
  auto ticked = Tick("d1", legacy, 1);
  PLUVO_ASSERT_OK(ticked);
  EXPECT_EQ(ticked->document.version, 2);
  // The new marker keeps the tail of the legacy id: substr(8) drops its first eight characters and
  // "section_" takes their place. Marker and mention arrive together, hence one step from version
  // 1 to 2.
  EXPECT_EQ(ticked->document.content,
            "前言\n" + sections::FormatSectionMarker("section_" + legacy.substr(8)) +
                "\n## 场景\n\n引用资源： @[阿梅](mention://c1/section_x)\n正文");
  // The section rows must follow the same write and carry the canonical id, not the legacy one the
  // request used.
  std::vector<repository::documents::DocumentSectionModel> rows = Sections("p1", "d1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].section_id, "section_" + legacy.substr(8));
}

// Gives every TEST_P above one run per engine, named by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, SectionMentionUpdateTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
