// Document create, update and delete under expected versions, on a real SQLite file and on
// the PostgreSQL test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::documents {
namespace {

using documentrecords::CreateWorkspaceDocumentRequest;
using documentrecords::UpdateWorkspaceDocumentRequest;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A match proves that an id was newly generated. Ids the tests write themselves, such as
// section_taken or section_free, are not sixteen hex digits, so a marker that was kept by mistake
// fails the match.
constexpr std::string_view kSectionMarker = "<!-- section-id: section_[0-9a-f]{16} -->";

// Shared fixture for the document write tests. They are value-parameterized, so each body runs
// once per database engine and must hold for every one of them.
class DocumentWritesTest : public testing::DocumentWriteTest {
 protected:
  // Creates a document that a test needs as its starting point. A failure is recorded without
  // stopping the test, because gtest's fatal assertions need a void function; the caller then gets
  // an empty document. The streamed error message is evaluated only when the check fails, so
  // error() is not called on a success.
  documentrecords::WorkspaceDocument CreateOK(const CreateWorkspaceDocumentRequest& request,
                                              const std::string& project = "p1") {
    auto created = Create(project, request);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? created->document : documentrecords::WorkspaceDocument{};
  }

  // Writes of document d2 in turn, a create first, each stored as its content's marking.
  struct MarkedWrite {
    // Goes into the trace, so a failing check names the write it belongs to.
    const char* name;
    // Chooses Create over Update. It has to be true for the first entry, since an update would
    // find no d2 and would carry expected version 0, which updates refuse.
    bool create;
    std::string content;
    // Matched against the whole content, not searched for in it, so text around a generated marker
    // has to be spelled out as well.
    std::string want;  // regex
  };
  // Runs the writes in order on one document, feeding the version each one returns into the next
  // as its expected version. It returns void so that it can use fatal assertions. Those leave only
  // this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
  void ExpectMarkedWrites(const std::vector<MarkedWrite>& writes) {
    int64_t version = 0;
    for (const MarkedWrite& c : writes) {
      SCOPED_TRACE(c.name);
      auto written =
          c.create
              ? Create("p1",
                       {.id = "d2", .title = "T", .content = c.content, .category = "screenplay"})
              : Update("p1", "d2", {.content = c.content, .expected_version = version});
      PLUVO_ASSERT_OK(written);
      EXPECT_THAT(written->document.content, MatchesRegex(c.want));
      // Generated ids differ from run to run, so the regex alone could pass while answer and
      // database held different ones. This ties the two together.
      EXPECT_EQ(Stored("p1", "d2").content, written->document.content);
      version = written->document.version;
    }
  }
};

TEST_P(DocumentWritesTest, CreateGeneratesTheIdMarksHeadingsAndGoesAfterTheLargestSortOrder) {
  CreateOK({.id = "first", .title = "First", .category = "reference"});
  // Raising the first document to 7 leaves a gap, which separates "largest plus one" from "number
  // of documents". The second document then gets 8 and the third 9, where counting would have
  // given much smaller values.
  PLUVO_ASSERT_OK(Update("p1", "first", {.sort_order = 7, .expected_version = 1}));
  CreateOK({.id = "second", .title = "Second", .category = "reference"});

  // No id is given, so one is generated, and the padded title shows that surrounding blanks are
  // trimmed before storing.
  auto created = Create("p1", {.title = "  Scenes  ",
                               .content = "# Act\n\nintro\n\n## Scene",
                               .category = "scene",
                               .tags = {"a"}});
  PLUVO_ASSERT_OK(created);
  const documentrecords::WorkspaceDocument& doc = created->document;
  EXPECT_THAT(doc.id, MatchesRegex("doc-[0-9a-f]{16}"));
  EXPECT_EQ(doc.title, "Scenes");
  EXPECT_EQ(doc.version, 1);
  EXPECT_EQ(doc.sort_order, 9) << "one above the largest sort order, 8 for 'second'";
  const std::string marker(kSectionMarker);
  // Each of the two headings gets its marker on the line directly above it, and the paragraph
  // between them stays as sent.
  EXPECT_THAT(doc.content, MatchesRegex(marker + "\n# Act\n\nintro\n\n" + marker + "\n## Scene"));
  EXPECT_TRUE(created->state.document_write_enabled);
  ASSERT_EQ(created->state.documents.size(), 3u);
  // The state that comes with the answer already includes the new document, listed last because it
  // has the largest sort order.
  EXPECT_EQ(created->state.documents.back().id, doc.id);

  EXPECT_EQ(Stored("p1", doc.id).content, doc.content);
  // The hash is taken over the text as stored, markers included. A hash of the request's content
  // would match no row here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents WHERE project_id = 'p1' AND content_hash = '" +
                  DocumentContentHash(doc.content) + "'"),
            1);
  EXPECT_EQ(Sections("p1", doc.id).size(), 2u);
  ASSERT_TRUE(doc.block_identities.has_value());
  EXPECT_EQ(doc.block_identities->size(), 1u) << "the paragraph; headings carry section ids";
}

TEST_P(DocumentWritesTest, RepeatedCreateReturnsTheStoredDocumentAndWritesNothing) {
  const CreateWorkspaceDocumentRequest request{
      .id = "d1", .title = "T", .content = "no headings here", .category = "reference"};
  // The content has no headings, so it is stored exactly as sent. That is what lets the second,
  // identical request compare equal to the stored document.
  documentrecords::WorkspaceDocument first = CreateOK(request);
  auto again = Create("p1", request);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->document.version, 1);
  EXPECT_EQ(again->document.updated_at, Stored("p1", "d1").updated_at);
  // Still one content row after two creates, and the version above is still 1: the repeat was
  // answered from what is stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM document_contents WHERE project_id = 'p1'"), 1);

  CreateWorkspaceDocumentRequest renamed = request;
  renamed.title = "Other";
  // The same id with a different title is not a repeat. It is reported as a version conflict with
  // expected version 0, since a create expects no document to be there.
  auto conflict = Create("p1", renamed);
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(documentrecords::IsWorkspaceVersionConflict(conflict.error()));
  EXPECT_EQ(conflict.error().Message(),
            "document d1 was modified by another agent (expected version 0, current 1); re-read "
            "before retrying");

  // The stored text gained a marker, so the same request no longer matches it.
  const CreateWorkspaceDocumentRequest headed{
      .id = "d2", .title = "T", .content = "## Heading", .category = "reference"};
  CreateOK(headed);
  auto repeat = Create("p1", headed);
  ASSERT_FALSE(repeat.ok());
  EXPECT_TRUE(documentrecords::IsWorkspaceVersionConflict(repeat.error()));
}

// Walks the limits of a create request, mostly as pairs just inside and just outside a bound. Each
// refusal must carry its exact message and also be recognizable as ErrInvalidDocumentInput, so
// that callers can test the kind without parsing text.
TEST_P(DocumentWritesTest, InputIsCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    CreateWorkspaceDocumentRequest request;
    std::string error;  // empty: accepted
  };
  // 4 * 1024 * 1024 bytes, the largest content accepted; one more byte is refused. It is shared by
  // both cases around that limit.
  const std::string big(4194304, 'a');
  // The title cases use ASCII, where 2000 bytes are also 2000 characters, so they do not show
  // which of the two is counted. The byte 0xff cannot occur in valid UTF-8 and gets the same
  // message as oversized input. The category " Poem " comes back as "poem", which shows it is
  // trimmed and lowercased before being looked up.
  std::vector<Case> cases = {
      {"Title2000", {.id = "t1", .title = std::string(2000, 't'), .category = "prop"}, ""},
      {"Title2001",
       {.id = "t2", .title = std::string(2001, 't'), .category = "prop"},
       "invalid document input: 文档标题或正文超出范围"},
      {"Content4MiB", {.id = "c1", .title = "T", .content = big, .category = "prop"}, ""},
      {"ContentOverBy1",
       {.id = "c2", .title = "T", .content = big + "a", .category = "prop"},
       "invalid document input: 文档标题或正文超出范围"},
      {"ContentNotUTF8",
       {.id = "c3", .title = "T", .content = "\xff", .category = "prop"},
       "invalid document input: 文档标题或正文超出范围"},
      {"Overview",
       {.id = " overview ", .title = "T", .category = "prop"},
       "invalid document input: invalid document ID"},
      {"IdOf201Bytes",
       {.id = std::string(201, 'i'), .title = "T", .category = "prop"},
       "invalid document input: invalid document ID"},
      {"NoCategory",
       {.id = "n1", .title = "T"},
       "invalid document input: document category is required"},
      {"OtherCategory",
       {.id = "n2", .title = "T", .category = " Poem "},
       "invalid document input: unsupported document category: poem"},
      {"Comments",
       {.id = "m1",
        .title = "T",
        .category = "prop",
        .comments = {documentrecords::DocumentComment{}}},
       "invalid document input: 此步骤仅支持普通文档"},
      {"ParentDocument",
       {.id = "m2", .title = "T", .category = "prop", .parent_id = "first"},
       "invalid document input: 请使用文档文件夹整理文档"},
      {"MissingFolder",
       {.id = "m3", .title = "T", .category = "prop", .folder_id = "nowhere"},
       "invalid document input: 目标文件夹不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = Create("p1", c.request);
    if (c.error.empty()) {
      PLUVO_EXPECT_OK(created);
      continue;
    }
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().Message(), c.error);
    EXPECT_TRUE(Is(created.error(), ErrInvalidDocumentInput));
  }
  // The count covers the whole table, so it catches a row left by any refused case. The two rows
  // belong to the accepted cases t1 and c1; t1 has one although its content is empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM document_contents"), 2);
}

TEST_P(DocumentWritesTest, OnlyActiveDatabaseProjectsTakeWrites) {
  const CreateWorkspaceDocumentRequest request{.title = "T", .category = "prop"};
  // Both kinds of project give the same read-only error, so a caller cannot tell from it which of
  // the two it met.
  for (const char* project : {"archived", "legacy"}) {
    SCOPED_TRACE(project);
    auto created = Create(project, request);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(Is(created.error(), domain::ErrLegacyProjectReadOnly)) << created.error().Message();
  }
  // An unknown project is reported as not found rather than read-only.
  auto missing = Create("nowhere", request);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));

  // Media are not open to account views yet, whatever else the write changes.
  std::shared_ptr<const Service> acme = service_->ForAccount("acme");
  auto media = acme->CreateWorkspaceDocument(
      ctx_, "acme-project",
      {.title = "T", .content = "/api/v1/media-assets/a1/content", .category = "prop"});
  ASSERT_FALSE(media.ok());
  EXPECT_EQ(media.error().Message(), "invalid document input: Web 素材引用尚未开放");
  // A project outside the account's view gets the same not-found error as one that does not exist,
  // although p1 itself takes writes through the unrestricted service.
  auto foreign = acme->CreateWorkspaceDocument(ctx_, "p1", request);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(foreign.error())) << foreign.error().Message();
}

TEST_P(DocumentWritesTest, UpdateStoresTheNextVersionOnlyOverTheExpectedOne) {
  CreateOK({.id = "d1", .title = "T", .content = "first paragraph", .category = "screenplay"});

  // A title of blanks counts as given but empty, so it is replaced by the default title, which
  // means "untitled document". The category is not set in the request and therefore keeps its
  // stored value.
  auto updated = Update(
      "p1", "d1", {.title = "   ", .content = "first paragraph\n\nsecond", .expected_version = 1});
  PLUVO_ASSERT_OK(updated);
  EXPECT_EQ(updated->document.version, 2);
  EXPECT_EQ(updated->document.title, "未命名文档");
  EXPECT_EQ(updated->document.category, "screenplay") << "absent fields stay";
  EXPECT_EQ(Stored("p1", "d1").version, 2);

  // The document is at version 2 by now, so an update made against version 1 must not land. The
  // error names both versions, and the stored text checked below shows that "lost" was not
  // written.
  auto stale = Update("p1", "d1", {.content = "lost", .expected_version = 1});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(),
            "document d1 was modified by another agent (expected version 1, current 2); re-read "
            "before retrying");
  EXPECT_EQ(Stored("p1", "d1").content, "first paragraph\n\nsecond");

  auto missing = Update("p1", "nothing", {.expected_version = 1});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));

  // An empty list is still a present field, unlike one left unset, and that alone is enough for
  // refusal. The expected version is the current one, so the refusal cannot come from a version
  // conflict.
  auto comments =
      Update("p1", "d1",
             {.comments = std::vector<documentrecords::DocumentComment>{}, .expected_version = 2});
  ASSERT_FALSE(comments.ok());
  EXPECT_EQ(comments.error().Message(), "invalid document input: 不支持评论或生成产物写入");
}

TEST_P(DocumentWritesTest, WhatAnUpdateReplacedOutlivesItsAnswerWithoutStandingForTheDocument) {
  // The caller frees what the update replaced only after answering; until then the read and
  // write that follow see the new version, each with its blocks.
  CreateOK({.id = "d1", .title = "T", .content = "# One\n\nfirst", .category = "screenplay"});
  auto second = Update("p1", "d1", {.content = "# Two\n\nsecond", .expected_version = 1});
  PLUVO_ASSERT_OK(second);
  // Keeps the replaced state alive across the read and the next update. The pointer is to void
  // because a caller has nothing to do with it but decide when it is released.
  std::shared_ptr<const void> replaced = std::move(second->replaced);
  EXPECT_NE(replaced, nullptr);

  auto read = service_->GetWorkspaceDocument(ctx_, "p1", "d1");
  PLUVO_ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->version, 2);
  EXPECT_EQ((*read)->content, second->document.content);
  // Block ids are compared as well as text, because stale blocks could otherwise sit beside the
  // new content unnoticed.
  EXPECT_EQ((*read)->block_identities, second->document.block_identities);

  // Built from the answered text, which holds the generated marker. The heading therefore keeps
  // its section id, and the only difference from version 2 is the added paragraph.
  const std::string third_text = second->document.content + "\n\nthird";
  auto third = Update("p1", "d1", {.content = third_text, .expected_version = 2});
  PLUVO_ASSERT_OK(third);
  // Released only after the third update has finished, so that update ran while the first
  // version's state still existed. The checks below then use the answers after both releases.
  replaced.reset();
  third->replaced.reset();
  EXPECT_EQ(third->document.version, 3);
  EXPECT_EQ(Stored("p1", "d1").content, third_text);
  ASSERT_TRUE(third->document.block_identities.has_value());
  ASSERT_TRUE(second->document.block_identities.has_value());
  // The paragraph kept from the second version keeps its id, read from that version's blocks.
  ASSERT_EQ(third->document.block_identities->size(), 2u);
  EXPECT_EQ((*third->document.block_identities)[0].block_id,
            (*second->document.block_identities)[0].block_id);
}

TEST_P(DocumentWritesTest, UpdateWithoutAnExpectedVersionFailsBeforeTheLock) {
  CreateOK({.id = "d1", .title = "T", .category = "screenplay"});
  // Holds the service's lock exclusively for the whole loop. An update that tried to take it
  // before checking its input could not finish.
  std::unique_lock held(service_->Lock());
  // An absent version and a version of 0 are refused alike, so 0 cannot be used to mean "overwrite
  // whatever is there".
  for (std::optional<int64_t> expected : {std::optional<int64_t>(), std::optional<int64_t>(0)}) {
    // The update runs on another thread, as this one holds the lock. The async policy matters: a
    // deferred task would not start by itself, and wait_for would report deferred instead of
    // ready.
    auto answer = std::async(std::launch::async, [&] {
      return service_->UpdateWorkspaceDocument(ctx_, "p1", "d1", {.expected_version = expected});
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the update waited for the lock";
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Message(), "invalid document input: expectedVersion is required");
  }
}

TEST_P(DocumentWritesTest, UpdateKeepsBlockIdsAndSectionIdsOfOtherDocuments) {
  CreateOK({.id = "d1",
            .title = "T",
            .content = "<!-- section-id: section_taken -->\n## A\n\nkept paragraph",
            .category = "screenplay"});
  // Read from the store before the update, so the later comparison is with the persisted block id
  // and not with one from an answer.
  documentrecords::WorkspaceDocument before = Stored("p1", "d1");
  ASSERT_TRUE(before.block_identities.has_value());
  ASSERT_EQ(before.block_identities->size(), 1u);

  auto updated = Update(
      "p1", "d1",
      {.content = "<!-- section-id: section_taken -->\n## A\n\nkept paragraph\n\nnew paragraph",
       .expected_version = 1});
  PLUVO_ASSERT_OK(updated);
  ASSERT_TRUE(updated->document.block_identities.has_value());
  ASSERT_EQ(updated->document.block_identities->size(), 2u);
  // The paragraph that did not change keeps its block id although a new one was added after it.
  EXPECT_EQ((*updated->document.block_identities)[0].block_id,
            (*before.block_identities)[0].block_id);

  // d1 gives the heading up: its registry row stays, and the id stays d1's.
  PLUVO_ASSERT_OK(Update("p1", "d1", {.content = "plain", .expected_version = 2}));
  // The stored text of d1 no longer contains section_taken, so only its remaining section row can
  // show that the id is in use. The create still succeeds, with a generated id in place of the
  // requested one.
  auto other = Create("p1", {.id = "d2",
                             .title = "T",
                             .content = "<!-- section-id: section_taken -->\n## B",
                             .category = "screenplay"});
  PLUVO_ASSERT_OK(other);
  EXPECT_THAT(other->document.content, MatchesRegex(std::string(kSectionMarker) + "\n## B"));
  // Nor can an update of another document take it, though no stored text holds it now.
  auto retaken = Update("p1", "d2",
                        {.content = "<!-- section-id: section_taken -->\n## C",
                         .expected_version = other->document.version});
  PLUVO_ASSERT_OK(retaken);
  EXPECT_THAT(retaken->document.content, MatchesRegex(std::string(kSectionMarker) + "\n## C"));
  EXPECT_EQ(Stored("p1", "d2").content, retaken->document.content);
}

// A long document saved with one paragraph changed, then replaced by a text without markers,
// as another process reads its section rows after each write: a save keeps every section,
// each seen at the save, with only the changed one's content hash moved; a fresh text leaves
// every section of the last version missing, last seen at the save, beside its new ones.
TEST_P(DocumentWritesTest, SectionRowsOfALongDocumentAfterASaveAndAFreshText) {
  constexpr int kParts = 10;
  // Builds ten headings with one paragraph each and no markers. Only part 5 takes the argument, so
  // passing "words" makes all the paragraphs equal and leaves the titles to tell the sections
  // apart.
  auto text = [](const std::string& changed) {
    std::string out;
    for (int i = 0; i < kParts; ++i) {
      out += "## Part " + std::to_string(i) + "\n\n" + (i == 5 ? changed : "words") + "\n\n";
    }
    return out;
  };
  const documentrecords::WorkspaceDocument created =
      CreateOK({.id = "d1", .title = "T", .content = text("words"), .category = "screenplay"});
  // Read as another process (or the server after a restart) reads them.
  auto sections_of = [&](const std::string& document) {
    auto listed = NewWriteService(/*shared_lock=*/false)->ListProjectSections(ctx_, "p1");
    EXPECT_TRUE(listed.ok()) << listed.error().Message();
    // Keyed by section id, so that rows can be paired between reads. If listing fails the map is
    // empty, and the size checks in the test then stop it.
    std::map<std::string, sections::Record> out;
    if (!listed.ok() || !listed->sections) return out;
    for (const sections::Record& r : *listed->sections) {
      if (r.document_id == document) out[r.section_id] = r;
    }
    return out;
  };
  const std::map<std::string, sections::Record> first = sections_of("d1");
  ASSERT_EQ(first.size(), static_cast<size_t>(kParts));

  // The text as answered, one paragraph changed.
  std::string saved_text = created.content;
  const size_t at = saved_text.find("## Part 5\n\nwords");
  ASSERT_NE(at, std::string::npos);
  // Skips the 11 characters of heading and blank line, then replaces the 5 of "words". The marker
  // stands above the heading, so the edit leaves it untouched.
  saved_text.replace(at + std::string("## Part 5\n\n").size(), 5, "other words");
  auto saved = Update("p1", "d1", {.content = saved_text, .expected_version = 1});
  PLUVO_ASSERT_OK(saved);
  // Every heading already had its marker, so the save must return the text unaltered, with no ids
  // replaced.
  ASSERT_EQ(saved->document.content, saved_text);
  const std::map<std::string, sections::Record> second = sections_of("d1");
  ASSERT_EQ(second.size(), first.size());
  int changed = 0;
  for (const auto& [id, before] : first) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(second.contains(id));
    const sections::Record& after = second.at(id);
    EXPECT_EQ(after.status, "active");
    // Both times move for all ten sections, not just the edited one, while the creation time and
    // title stay.
    EXPECT_EQ(after.updated_at, saved->document.updated_at);
    EXPECT_EQ(after.last_seen_at, saved->document.updated_at);
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.title, before.title);
    // Only the section whose paragraph changed may get another content hash. The counter proves
    // that exactly one did, and the title proves it was the right one.
    if (after.content_hash != before.content_hash) {
      ++changed;
      EXPECT_EQ(after.title, "Part 5");
    }
  }
  EXPECT_EQ(changed, 1);

  // This text has no markers, so nothing connects its headings to the old sections even though the
  // titles are the same. Ten new ids are generated.
  auto fresh = Update("p1", "d1", {.content = text("words"), .expected_version = 2});
  PLUVO_ASSERT_OK(fresh);
  const std::map<std::string, sections::Record> third = sections_of("d1");
  // 10 old rows kept as missing plus 10 new active ones make 20.
  ASSERT_EQ(third.size(), 2 * first.size());
  int active = 0;
  for (const auto& [id, after] : third) {
    SCOPED_TRACE(id);
    EXPECT_EQ(after.updated_at, fresh->document.updated_at);
    if (first.contains(id)) {
      EXPECT_EQ(after.status, "missing");
      // A missing section was last seen at the save before this one, so this time stays behind
      // while updated_at moves on.
      EXPECT_EQ(after.last_seen_at, saved->document.updated_at);
    } else {
      ++active;
      EXPECT_EQ(after.status, "active");
      EXPECT_EQ(after.last_seen_at, fresh->document.updated_at);
    }
  }
  EXPECT_EQ(active, kParts);
}

TEST_P(DocumentWritesTest, OnlyMarkersAnotherDocumentHoldsAreRewritten) {
  const std::string fresh(kSectionMarker);
  CreateOK({.id = "d1",
            .title = "T",
            .content = "<!-- section-id: section_mine -->\n## A",
            .category = "screenplay"});
  // No other document holds section_mine, so a marker supplied by the caller is kept as it is and
  // not replaced by a generated one.
  EXPECT_EQ(Stored("p1", "d1").content, "<!-- section-id: section_mine -->\n## A");

  // All three run on d2 in this order. The second sends section_mine again after the first had it
  // replaced, showing that the refusal to share it lasts. section_free belongs to d2 and survives
  // every write, even when its heading moves to the front.
  const std::vector<MarkedWrite> cases = {
      {"create taking an id of another document's text", true,
       "<!-- section-id: section_mine -->\n## B\n\n<!-- section-id: section_free -->\n## C",
       fresh + "\n## B\n\n<!-- section-id: section_free -->\n## C"},
      {"update taking it again", false,
       "<!-- section-id: section_mine -->\n## B\n\n<!-- section-id: section_free -->\n## C",
       fresh + "\n## B\n\n<!-- section-id: section_free -->\n## C"},
      {"update giving an unmarked heading its marker", false,
       "<!-- section-id: section_free -->\n## C\n\n## D",
       "<!-- section-id: section_free -->\n## C\n\n" + fresh + "\n## D"},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectMarkedWrites(cases));
  // The document holding the id keeps it through its own writes.
  auto own = Update("p1", "d1",
                    {.content = "<!-- section-id: section_mine -->\n## A2", .expected_version = 1});
  PLUVO_ASSERT_OK(own);
  EXPECT_EQ(own->document.content, "<!-- section-id: section_mine -->\n## A2");
}

// The ids one save found free of other documents stand for the next save only while nothing
// was written in between: once another writer gave one of the sections to another document,
// the next save of the same text marks that heading afresh and leaves the other's row alone.
TEST_P(DocumentWritesTest, ASaveChecksItsIdsAgainAfterAnotherWriterTookOne) {
  const std::string text =
      "<!-- section-id: section_one -->\n## A\n\n<!-- section-id: section_two -->\n## B";
  CreateOK({.id = "d1", .title = "T", .content = text, .category = "screenplay"});
  CreateOK({.id = "d2", .title = "T", .content = "plain", .category = "screenplay"});
  int64_t version = 1;
  // Two saves in a row, because the second is the first that could rely on ids an earlier save
  // found free. Both must keep the text's markers, and the version goes from 1 to 3.
  for (const char* words : {"one", "two"}) {
    SCOPED_TRACE(words);
    auto saved =
        Update("p1", "d1", {.content = text + "\n\n" + words, .expected_version = version});
    PLUVO_ASSERT_OK(saved);
    EXPECT_EQ(saved->document.content, text + "\n\n" + words);
    version = saved->document.version;
  }

  // Puts section_two under d2 directly through the repository, bypassing the service as another
  // writer would. The 5 sets the row's time, which is checked again at the end.
  repository::documents::DocumentSectionModel taken =
      repository::documents::testing::Observed("p1", "d2", "section_two", 1, "active", 5);
  PLUVO_ASSERT_OK(sections_->UpsertObservedSections(ctx_, {taken}));
  // The version gathered in the loop is still current, because only a section row was written in
  // between. The save therefore succeeds and has to notice the taken id by itself.
  auto saved = Update("p1", "d1", {.content = text + "\n\nthree", .expected_version = version});
  PLUVO_ASSERT_OK(saved);
  EXPECT_THAT(saved->document.content,
              MatchesRegex("<!-- section-id: section_one -->\n## A\n\n" +
                           std::string(kSectionMarker) + "\n## B\n\nthree"));
  std::vector<repository::documents::DocumentSectionModel> other = Sections("p1", "d2");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].section_id, "section_two");
  // The time is unchanged, so the save did not write to the other document's row at all.
  EXPECT_EQ(other[0].updated_at, repository::documents::testing::At(5));
}

// Ids that only the section rows know are held (a section gone from another document's
// text, one deleted) are found by the write that would take them, which then marks those
// headings afresh and lands, leaving the other document's rows as they were.
TEST_P(DocumentWritesTest, IdsOnlyAnotherDocumentsRowsHoldAreMarkedAfresh) {
  CreateOK({.id = "d1",
            .title = "T",
            .content = "<!-- section-id: section_gone -->\n## A\n\n"
                       "<!-- section-id: section_dropped -->\n## B",
            .category = "screenplay"});
  // Leaving the first heading out turns section_gone into a missing row, while section_dropped
  // stays in the text for now.
  auto kept = Update(
      "p1", "d1", {.content = "<!-- section-id: section_dropped -->\n## B", .expected_version = 1});
  PLUVO_ASSERT_OK(kept);
  // Marks the second section deleted directly in its row, giving d1 one missing and one deleted
  // section for the writes below to run into.
  auto dropped = sections_->UpdateSectionMetadata(ctx_, "p1", "section_dropped",
                                                  {{"status", sqldb::ToValue("deleted")}});
  PLUVO_ASSERT_OK(dropped);
  // The service's own write last, so the next ones start from the rows it keeps.
  PLUVO_ASSERT_OK(Update("p1", "d1", {.content = "## C", .expected_version = 2}));

  const std::string fresh(kSectionMarker);
  const std::vector<MarkedWrite> cases = {
      {"create taking a missing section's id", true,
       "<!-- section-id: section_gone -->\n## D\n\n<!-- section-id: section_free -->\n## E",
       fresh + "\n## D\n\n<!-- section-id: section_free -->\n## E"},
      {"update taking a deleted section's id", false,
       "<!-- section-id: section_free -->\n## E\n\n<!-- section-id: section_dropped -->\n## F",
       "<!-- section-id: section_free -->\n## E\n\n" + fresh + "\n## F"},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectMarkedWrites(cases));
  std::map<std::string, std::string> status;
  // Looking up an id that is not there yields an empty string, so a row that had vanished would
  // fail the checks below too.
  for (const auto& row : Sections("p1", "d1")) status[row.section_id] = row.status;
  EXPECT_EQ(status["section_gone"], "missing");
  EXPECT_EQ(status["section_dropped"], "deleted");
  std::vector<std::string> ids;
  for (const auto& row : Sections("p1", "d2")) ids.push_back(row.section_id);
  EXPECT_THAT(ids, ::testing::Not(
                       ::testing::Contains(::testing::AnyOf("section_gone", "section_dropped"))));
  // Also guards the check above it, which an empty list of ids would pass.
  EXPECT_THAT(ids, ::testing::Contains("section_free"));
}

TEST_P(DocumentWritesTest, AssociationRefusalsOfTheStoreAreInputRefusals) {
  CreateOK({.id = "d1",
            .title = "T",
            .content = "<!-- section-id: section_a -->\n## A",
            .category = "character"});
  AddLinkedAsset("p1", "a1");
  // The candidate ties asset a1 to section_a, and this is what makes the heading impossible to
  // remove.
  AddCandidate("p1", "d1", "section_a", "a1");
  auto removed = Update("p1", "d1", {.content = "no heading", .expected_version = 1});
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(Is(removed.error(), ErrInvalidDocumentInput));
  // The message says that the heading has candidates, selected assets or unfinished tasks and can
  // be neither deleted nor turned into a paragraph. The store's reason is passed on behind the
  // service's own prefix.
  EXPECT_EQ(removed.error().Message(),
            "invalid document input: document association prevents change: 标题 section_a "
            "有候选、已选素材或未结束的任务，不能删除或改为段落");
  // Deleting the whole document would take the heading with it, so the same tie prevents that as
  // well.
  auto deleted = service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d1", 1);
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(Is(deleted.error(), ErrInvalidDocumentInput));
  EXPECT_EQ(Stored("p1", "d1").version, 1);
}

TEST_P(DocumentWritesTest, DeleteNeedsTheCurrentVersion) {
  CreateOK({.id = "d1", .title = "T", .content = "## A", .category = "prop"});
  CreateOK({.id = "d2", .title = "T", .category = "prop"});
  // Moves d1 to version 2, so that version 1 is a real but outdated version for the stale delete.
  PLUVO_ASSERT_OK(Update("p1", "d1", {.title = "T2", .expected_version = 1}));

  auto zero = service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d1", 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Message(), "invalid document input: expectedVersion is required");
  auto stale = service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d1", 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error().Message(), HasSubstr("(expected version 1, current 2)"));
  auto missing = service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "none", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(repository::IsRecordNotFound(missing.error()));

  auto deleted = service_->DeleteWorkspaceDocumentWithExpectedVersion(ctx_, "p1", "d1", 2);
  PLUVO_ASSERT_OK(deleted);
  EXPECT_EQ(deleted->deleted_ids, std::vector<std::string>{"d1"});
  // The state in the answer is the one after the delete, with only d2 left.
  ASSERT_EQ(deleted->state.documents.size(), 1u);
  EXPECT_EQ(deleted->state.documents[0].id, "d2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM documents WHERE id = 'd1'"), 0);
  // Deleting a document removes its section rows, whereas an update that drops a heading keeps the
  // row as missing.
  EXPECT_TRUE(Sections("p1", "d1").empty());
}

TEST_P(DocumentWritesTest, ImportCreatesCheckTheirReferencesAndFreeSectionIds) {
  CreateOK({.id = "src", .title = "T", .category = "reference"});
  // The versions at which the import read the documents it refers to. The create goes through only
  // while they are still current.
  const std::map<std::string, int64_t> seen = {{"src", 1}};
  // An ordinary create would add the marker, but this one refuses content that would have to be
  // altered. The reference is still at version 1 here, so the refusal cannot be about that.
  auto marked = service_->CreateDatabaseDocumentWithReferences(
      ctx_, "p1", &seen,
      {.id = "i1", .title = "T", .content = "## Needs a marker", .category = "prop"});
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().Message(), "invalid document input: 章节身份已被占用，请重新导入");

  // Without headings there is nothing to mark, so the result of the next two calls depends on the
  // reference versions alone.
  const CreateWorkspaceDocumentRequest plain{
      .id = "i2", .title = "T", .content = "no headings", .category = "prop"};
  PLUVO_ASSERT_OK(Update("p1", "src", {.title = "moved", .expected_version = 1}));
  auto moved = service_->CreateDatabaseDocumentWithReferences(ctx_, "p1", &seen, plain);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(), "invalid document input: 引用文档已变化，请重新预览");
  const std::map<std::string, int64_t> current = {{"src", 2}};
  // The identical request passes once the map holds version 2, which shows that the refused
  // attempt left nothing behind that blocks it.
  PLUVO_EXPECT_OK(service_->CreateDatabaseDocumentWithReferences(ctx_, "p1", &current, plain));
}

TEST_P(DocumentWritesTest, RetiredWritesRefuseEveryProject) {
  // An active project, a legacy one and an empty name all get the same error, so the refusal does
  // not depend on what the project is.
  for (const char* project : {"p1", "legacy", ""}) {
    SCOPED_TRACE(project);
    EXPECT_TRUE(
        Is(service_->MoveWorkspaceDocument(ctx_, project, "d1", {}).error(), ErrDocumentsReadOnly));
    EXPECT_TRUE(
        Is(service_->DeleteWorkspaceDocument(ctx_, project, "d1").error(), ErrDocumentsReadOnly));
    EXPECT_TRUE(Is(service_->UpdateWorkspaceDocumentMetadata(ctx_, project, "d1", {}).error(),
                   ErrDocumentsReadOnly));
    EXPECT_TRUE(Is(service_->UpdateWorkspaceDocumentContent(ctx_, project, "d1", "x").error(),
                   ErrDocumentsReadOnly));
    // This call returns the error itself rather than a result that holds one.
    EXPECT_TRUE(Is(service_->AppendDocumentOperationLog(ctx_, project, {}), ErrDocumentsReadOnly));
  }
}

// Without this the parameterized tests would not run. EngineName supplies the suffix that tells
// the engines apart in test names.
INSTANTIATE_TEST_SUITE_P(Engines, DocumentWritesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
