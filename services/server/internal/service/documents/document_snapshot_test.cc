/*
 * Checks the path a document takes into storage and back: Markdown is split into blocks, encoded
 * as snapshot JSON, put in a row and decoded, with the refusals at each stage. Small builders make
 * blocks, snapshots, rows and one sample document that most of the encoding tests start from, so a
 * change to a builder moves many expectations at once. Expected errors are compared as text, and
 * one test compares the whole encoding with a file on disk. The shortcuts the encoder offers, its
 * media and its stored document, are held against what a real read of the same JSON gives. One
 * test runs the snapshot through a database made from the workspace schema.
 */
#include "services/server/internal/service/documents/document_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/testing/schema_db.h"

namespace pluvo::service::documents {
namespace {

using markdownblocks::DocumentBlockIdentity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both are spelled exactly as the assembler writes a marker line, so a text built from them can be
// compared with the assembled Markdown byte for byte.
const std::string kA = "<!-- section-id: section_a -->";
const std::string kB = "<!-- section-id: section_b -->";

// The braces fill the fields in declaration order (id, type, format, text), three of which are
// plain strings next to each other, so reordering the struct would still compile and give wrong
// blocks. A raw block must keep an empty id.
DocumentRawBlock Raw(std::string text) { return {"", "raw", "markdown", std::move(text)}; }
DocumentRawBlock Section(std::string id, std::string text) {
  return {std::move(id), "section", "markdown", std::move(text)};
}

// Expected texts leave out the marker line and the line end before it. In "intro\n" + marker +
// "\n# A\nbody" the raw text covers offsets 0 to 5, giving "intro", and the section starts after
// the marker's own line end.
TEST(DatabaseDocumentBlocksTest, SplitsAtCanonicalMarkersOutsideFences) {
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<DocumentRawBlock> blocks;
  };
  // A trailing line end is kept: "# A\n" ends in an empty last line, which still extends the
  // block's text. A marker with no lines under it gives a section with empty text, while no empty
  // raw block appears before a leading marker. In the tilde case three tildes cannot close a fence
  // opened with four, so the second marker is still inside it and stays text.
  for (const Case& c : std::vector<Case>{
           {"empty text", "", {Raw("")}},
           {"no markers", "a\n\nb\n", {Raw("a\n\nb\n")}},
           {"text then section",
            "intro\n" + kA + "\n# A\nbody",
            {Raw("intro"), Section("section_a", "# A\nbody")}},
           {"starts with a marker", kA + "\n# A\n", {Section("section_a", "# A\n")}},
           {"adjacent markers",
            kA + "\n" + kB + "\n# B",
            {Section("section_a", ""), Section("section_b", "# B")}},
           {"marker alone", kA, {Section("section_a", "")}},
           {"marker inside a fence",
            "```\n" + kA + "\n```\n" + kB + "\nx",
            {Raw("```\n" + kA + "\n```"), Section("section_b", "x")}},
           {"fence opened by a marker line's neighbour stays open to the end",
            "~~~~\n" + kA + "\n~~~\n" + kB,
            {Raw("~~~~\n" + kA + "\n~~~\n" + kB)}},
           {"id that is not canonical",
            "<!-- section-id: abc -->\nx",
            {Raw("<!-- section-id: abc -->\nx")}},
           {"legacy id",
            "<!-- section-id: section-ab12 -->\nx",
            {Raw("<!-- section-id: section-ab12 -->\nx")}},
           {"indented four spaces", "    " + kA + "\nx", {Raw("    " + kA + "\nx")}},
           {"other accepted spacing",
            "   <!--section-id:section_a-->  \nx",
            {Section("section_a", "x")}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DatabaseDocumentBlocks(c.markdown), c.blocks);
  }
}

// The document id and version stay at their defaults, which is enough here because assembling the
// Markdown looks at the schema version and the body alone. Such a snapshot does not stand for a
// decodable row.
DocumentContentSnapshot Snapshot(int64_t schema, std::vector<DocumentRawBlock> body) {
  DocumentContentSnapshot s;
  s.format = "quorvel-document";
  s.schema_version = schema;
  s.document.body = std::move(body);
  return s;
}

// Splitting and assembling are inverse only for some texts: these have canonical markers, each
// followed by at least one line. A text that ended right at a marker would come back with one more
// line end, since the assembler writes one after each marker.
TEST(DatabaseDocumentMarkdownTest, AssemblesTheBlocksBack) {
  for (const std::string& text :
       {std::string(""), std::string("plain\n"), "intro\n" + kA + "\n# A\n\nbody\n" + kB + "\n## B",
        kA + "\n# A"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(DatabaseDocumentMarkdown(Snapshot(2, DatabaseDocumentBlocks(text))),
                testsupport::IsOkAndHolds(text));
  }
  // Adjacent markers come back with an empty line between; other spellings canonical.
  EXPECT_THAT(DatabaseDocumentMarkdown(Snapshot(3, DatabaseDocumentBlocks(kA + "\n" + kB + "\nx"))),
              testsupport::IsOkAndHolds(kA + "\n\n" + kB + "\nx"));
  // The marker line is not stored, only its id, so its original spacing is lost: the leading space
  // and the missing one after the dashes come back in the canonical form.
  EXPECT_THAT(DatabaseDocumentMarkdown(
                  Snapshot(2, DatabaseDocumentBlocks(" <!--section-id: section_a -->\nx"))),
              testsupport::IsOkAndHolds(kA + "\nx"));
  // Schema 1 hands back its single raw text as it stands, so a marker inside it is neither split
  // out nor rewritten.
  EXPECT_THAT(DatabaseDocumentMarkdown(Snapshot(1, {Raw(kA + "\nold")})),
              testsupport::IsOkAndHolds(kA + "\nold"));
}

TEST(DatabaseDocumentMarkdownTest, RefusesBodiesItCannotRead) {
  // Placed second in its body below, so that the refusal shows each block is checked and not just
  // the first.
  DocumentRawBlock html = Raw("x");
  html.format = "html";
  DocumentRawBlock owned = Raw("x");
  owned.id = "section_a";
  DocumentRawBlock image{"", "image", "markdown", "x"};
  struct Case {
    std::string name;
    DocumentContentSnapshot snapshot;
    std::string error;
  };
  // An empty body under schema 2 or 3 gives the same message as an unknown schema, whereas schema
  // 1 has one message for a wrong count, type or format. A section without an id fails the
  // canonical check, so it shares its message with a repeated id.
  for (const Case& c : std::vector<Case>{
           {"version 1 with two blocks", Snapshot(1, {Raw("a"), Raw("b")}),
            "invalid version 1 document body"},
           {"version 1 section", Snapshot(1, {Section("section_a", "a")}),
            "invalid version 1 document body"},
           {"version 1 empty", Snapshot(1, {}), "invalid version 1 document body"},
           {"version 2 empty", Snapshot(2, {}), "unsupported document body version"},
           {"version 3 empty", Snapshot(3, {}), "unsupported document body version"},
           {"version 4", Snapshot(4, {Raw("a")}), "unsupported document body version"},
           {"version 0", Snapshot(0, {Raw("a")}), "unsupported document body version"},
           {"other format", Snapshot(2, {Raw("a"), html}), "unsupported document block format"},
           {"raw block with an id", Snapshot(2, {owned}), "raw block cannot own a section ID"},
           {"section id not canonical", Snapshot(2, {Section("abc", "x")}),
            "invalid or repeated section ID"},
           {"section without id", Snapshot(2, {Section("", "x")}),
            "invalid or repeated section ID"},
           {"repeated section id",
            Snapshot(3, {Section("section_a", "x"), Section("section_a", "y")}),
            "invalid or repeated section ID"},
           {"other type", Snapshot(2, {image}), "unsupported document block type \"image\""},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = DatabaseDocumentMarkdown(c.snapshot);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

// The golden file and several tests depend on these exact values. The title and text carry
// characters the JSON writer escapes, and the text holds one media reference before the marker and
// one under it.
documentrecords::WorkspaceDocument SampleDocument() {
  documentrecords::WorkspaceDocument doc;
  doc.id = "ep-01";
  doc.version = 3;
  doc.title = "第一集 <draft> & more";
  doc.category = "screenplay";
  doc.folder_id = "folder-1";
  doc.parent_id = "doc-root";
  // Normalising trims " a ", drops the empty tag and keeps the first of the two "b", so these four
  // are stored as "b", "a".
  doc.tags = {"b", " a ", "", "b"};
  doc.sort_order = 4;
  doc.content =
      "Intro with <b>bold</b> & ![](asset://img%201)\n\n"
      "<!-- section-id: section_0123456789abcdef -->\n## Scene 1\n\n"
      "Text /api/v1/media-assets/m1/content\n";
  doc.block_identities = std::vector<DocumentBlockIdentity>{
      {"block_00000000000000000000000000000001",
       "paragraph",
       {1, 1},
       crypto::Sha256Hex("Intro with <b>bold</b> & ![](asset://img%201)")},
      {"block_00000000000000000000000000000002",
       "paragraph",
       {6, 6},
       crypto::Sha256Hex("Text /api/v1/media-assets/m1/content")},
  };
  return doc;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string and no error of its own, so a wrong path shows up as a failed comparison with the golden
// text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(EncodeDatabaseDocumentTest, SampleMatchesTheStoredBytes) {
  Result<std::string> encoded = EncodeDatabaseDocument(SampleDocument());
  PLUVO_ASSERT_OK(encoded);
  // Trailing line ends are stripped from the file's text before comparing, because the encoder
  // writes none after the closing brace while a text file commonly ends in one.
  std::string golden = ReadFile(std::string(PLUVO_DOCUMENTS_TESTDATA) + "/sample_snapshot.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*encoded, golden);
  EXPECT_THAT(*encoded, HasSubstr(R"("title":"第一集 \u003cdraft\u003e \u0026 more")"));
}

// The id and version are copied from the document, so changing either on the document after
// encoding gives a row that disagrees with its snapshot. The sort order and times are fixed here
// on purpose of comparison: they are columns of the row and not part of the JSON.
DocumentContentRow RowOf(const documentrecords::WorkspaceDocument& doc, std::string json) {
  return {.project_id = "p1",
          .document_id = doc.id,
          .version = doc.version,
          .sort_order = 9,
          .snapshot_json = std::move(json),
          .created_at = Time::FromUnix(1700000000),
          .updated_at = Time::FromUnixNano(1700000000500000000)};
}

TEST(DecodeDatabaseDocumentTest, RoundTripsWhatWasEncoded) {
  documentrecords::WorkspaceDocument doc = SampleDocument();
  Result<std::string> json = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(json);
  Result<documentrecords::WorkspaceDocument> back = DecodeDatabaseDocument(RowOf(doc, *json));
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->id, doc.id);
  EXPECT_EQ(back->title, doc.title);
  EXPECT_EQ(back->category, doc.category);
  EXPECT_EQ(back->folder_id, doc.folder_id);
  EXPECT_EQ(back->parent_id, doc.parent_id);
  // Tags are normalised on encoding, so what comes back is the cleaned list and not the document's
  // own.
  EXPECT_THAT(back->tags, ElementsAre("b", "a"));
  EXPECT_EQ(back->content, doc.content);
  EXPECT_EQ(back->version, 3);
  // The document said 4 and the row says 9: the column wins, since the snapshot does not hold a
  // sort order.
  EXPECT_EQ(back->sort_order, 9);
  // 1700000000 seconds is 22:13:20 on that day, and the extra 500000000 nanoseconds print as ".5"
  // with the trailing zeros dropped.
  EXPECT_EQ(back->updated_at, "2023-11-14T22:13:20.5Z");
  EXPECT_FALSE(back->is_dirty);
  EXPECT_TRUE(back->comments.empty());
  EXPECT_EQ(back->block_identities, doc.block_identities);

  // Without identities: schema 2, and none come back.
  doc.block_identities.reset();
  // The identities are cleared first because a list made for the old text would no longer fit an
  // empty one.
  doc.content = "";
  json = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(json);
  EXPECT_THAT(*json, HasSubstr(R"("schemaVersion":2,)"));
  // Even an empty text stores one raw block, since an empty body is refused on reading. The
  // block's id key is absent because empty ids are omitted.
  EXPECT_THAT(*json, HasSubstr(R"("body":[{"type":"raw","format":"markdown","text":""}])"));
  back = DecodeDatabaseDocument(RowOf(doc, *json));
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->content, "");
  EXPECT_FALSE(back->block_identities.has_value());
}

// The marker inside the code fence belongs to the text of section_a and must not be reported,
// although the body is read here without going through the Markdown again.
TEST(DatabaseDocumentSectionIDsTest, AreTheIdsTheAssembledMarkdownSplitsInto) {
  documentrecords::WorkspaceDocument doc;
  doc.id = "d1";
  doc.version = 2;
  doc.content =
      "intro\n<!-- section-id: section_a -->\n## A\n```\n<!-- section-id: section_code -->\n```\n"
      "<!-- section-id: section_b -->\n## B";
  Result<std::string> json = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(json);
  EXPECT_THAT(DatabaseDocumentSectionIDs(RowOf(doc, *json)),
              testsupport::IsOkAndHolds(ElementsAre("section_a", "section_b")));

  // A schema-1 row keeps the whole text in one raw block; its markers still count.
  const std::string legacy =
      R"({"format":"quorvel-document","schemaVersion":1,"document":{"id":"d1","version":2,)"
      R"("title":"T","category":"","tags":[],"body":[{"type":"raw","format":"markdown",)"
      R"("text":"<!-- section-id: section_old -->\n## Old"}]}})";
  EXPECT_THAT(DatabaseDocumentSectionIDs(RowOf(doc, legacy)),
              testsupport::IsOkAndHolds(ElementsAre("section_old")));
  // The JSON still says version 2, so the row built now claims a version its snapshot does not
  // have.
  doc.version = 3;
  EXPECT_FALSE(DatabaseDocumentSectionIDs(RowOf(doc, *json)).ok()) << "row and snapshot disagree";
}

// A write keeps the section ids of the row it encoded from the media the encoding gave:
// they must be the ids a read of that row finds, whichever way the media was made.
TEST(DatabaseDocumentSectionIDsTest, TheEncodingsMediaNamesTheSameIds) {
  // A repeated marker is listed twice on both sides, as ids are compared in order with duplicates
  // kept. The text that is not UTF-8 takes the other route in the encoder, where the media is read
  // from the finished JSON instead of from the blocks.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"none", "just text\n\nmore"},
      {"empty", ""},
      {"markers and a fenced one",
       "intro\n<!-- section-id: section_a -->\n## A\n```\n<!-- section-id: section_code "
       "-->\n```\n<!-- section-id: section_b -->\n## B"},
      {"marker first, nothing before", "<!-- section-id: section_a -->\n# A\n\ntext"},
      {"repeated marker", "<!-- section-id: section_a -->\n## A\n<!-- section-id: section_a -->"},
      {"not UTF-8",
       "<!-- section-id: section_a -->\n## A \xff\xfe\n\n<!-- section-id: "
       "section_b -->\n## B"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    documentrecords::WorkspaceDocument doc;
    doc.id = "d1";
    doc.version = 4;
    doc.content = content;
    repository::documents::SnapshotMedia media;
    Result<std::string> json = EncodeDatabaseDocument(doc, IdentityCheck::kReadBack, &media);
    PLUVO_ASSERT_OK(json);
    PLUVO_ASSERT_OK_AND_ASSIGN(std::vector<std::string> read,
                               DatabaseDocumentSectionIDs(RowOf(doc, *json)));
    EXPECT_EQ(SnapshotSectionIDs(media), read);
  }
}

// An empty list is left out of the JSON, so the schema number alone tells "has a list with nothing
// in it" from "has no list". Choosing the schema by whether the list is empty would turn the first
// into the second on reading.
TEST(DecodeDatabaseDocumentTest, PresentEmptyIdentityListStaysSchemaThree) {
  documentrecords::WorkspaceDocument doc;
  doc.id = "d1";
  doc.version = 1;
  // A marked heading with no paragraph needs no saved identity, which is why the empty list fits
  // this text and passes the read-back check.
  doc.content = kA + "\n# Only a heading";
  doc.tags = {"a", " a ", "", "b"};
  doc.block_identities = std::vector<DocumentBlockIdentity>{};
  Result<std::string> json = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(json);
  EXPECT_THAT(*json, HasSubstr(R"("schemaVersion":3,)"));
  EXPECT_THAT(*json, Not(HasSubstr("blockIdentities")));
  EXPECT_THAT(*json, HasSubstr(R"("category":"","tags":["a","b"],)"));
  Result<documentrecords::WorkspaceDocument> back = DecodeDatabaseDocument(RowOf(doc, *json));
  PLUVO_ASSERT_OK(back);
  ASSERT_TRUE(back->block_identities.has_value());
  EXPECT_TRUE(back->block_identities->empty());
  // Encoding the decoded document must change nothing: the tags are already normalised and the
  // marker is already canonical.
  Result<std::string> again = EncodeDatabaseDocument(*back);
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(*again, *json);
}

TEST(EncodeDatabaseDocumentTest, IdentitiesThatDoNotFitTheTextAreRefused) {
  documentrecords::WorkspaceDocument doc = SampleDocument();
  // The added paragraph has no entry in the saved list, so list and text no longer match.
  doc.content += "\nanother paragraph\n";
  Result<std::string> json = EncodeDatabaseDocument(doc);
  ASSERT_FALSE(json.ok());
  EXPECT_THAT(json.error().Message(), HasSubstr("block_identity:"));
  doc = SampleDocument();
  doc.content = "# a heading without its marker\n";
  doc.block_identities = std::vector<DocumentBlockIdentity>{};
  EXPECT_EQ(EncodeDatabaseDocument(doc).error().Message(),
            "heading_identity: missing or duplicate saved heading ID at line 1");
}

// A list just reconciled from the text is checked without reading the text again: the
// bytes are the ones a read-back check gives, and the faults of the list itself are still
// refused.
TEST(EncodeDatabaseDocumentTest, AListMadeFromTheTextEncodesAsAReadBackOne) {
  documentrecords::WorkspaceDocument doc = SampleDocument();
  // With no earlier list to match against, all identities are made new from this text. The result
  // is kept apart from the document so that each fault below can start from an unspoiled copy.
  Result<std::vector<DocumentBlockIdentity>> made = markdownblocks::ReconcileBlockIdentities(
      {}, {.id = doc.id, .version = doc.version, .content = doc.content});
  PLUVO_ASSERT_OK(made);
  doc.block_identities = *made;
  Result<std::string> read_back = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(read_back);
  EXPECT_THAT(EncodeDatabaseDocument(doc, IdentityCheck::kMadeFromText),
              testsupport::IsOkAndHolds(*read_back));

  const std::vector<std::pair<std::string, std::function<void(DocumentBlockIdentity&)>>> faults = {
      {"repeated id", [&](DocumentBlockIdentity& b) { b.block_id = (*made)[0].block_id; }},
      {"id not of the saved form", [](DocumentBlockIdentity& b) { b.block_id = "block_x"; }},
      {"range running backwards", [](DocumentBlockIdentity& b) { b.range.start_line = 9; }},
  };
  for (const auto& [name, spoil] : faults) {
    SCOPED_TRACE(name);
    doc.block_identities = *made;
    spoil(doc.block_identities->back());
    Result<std::string> json = EncodeDatabaseDocument(doc, IdentityCheck::kMadeFromText);
    ASSERT_FALSE(json.ok());
    // The second call uses the default read-back check, so both ways of checking must refuse the
    // same fault with the same words.
    EXPECT_EQ(json.error().Message(), EncodeDatabaseDocument(doc).error().Message());
  }
}

// Builds the JSON by hand to reach states the encoder does not write. Nothing is escaped, so the
// arguments must already be fit for JSON, and the body must be a whole array. Version comes before
// schema, and both are plain ints that are easy to swap.
std::string RawSnapshot(std::string_view format, std::string_view id, int version, int schema,
                        std::string_view body) {
  return "{\"format\":\"" + std::string(format) + "\",\"schemaVersion\":" + std::to_string(schema) +
         ",\"document\":{\"id\":\"" + std::string(id) +
         "\",\"version\":" + std::to_string(version) +
         ",\"title\":\"t\",\"category\":\"\",\"tags\":[],\"body\":" + std::string(body) + "}}";
}

TEST(DecodeDatabaseDocumentTest, RefusesRowsItCannotRead) {
  documentrecords::WorkspaceDocument doc;
  doc.id = "d1";
  doc.version = 2;
  const std::string raw = R"([{"type":"raw","format":"markdown","text":"x"}])";
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  // A snapshot that does not belong to the row, or has another format word, is refused before its
  // body is looked at and gets the "unsupported stored" message. Faults of the body come after
  // that and are wrapped as "reading document d1: ...".
  for (const Case& c : std::vector<Case>{
           {"another document", RawSnapshot("quorvel-document", "d2", 2, 2, raw),
            "unsupported stored document format: d1"},
           {"another version", RawSnapshot("quorvel-document", "d1", 1, 2, raw),
            "unsupported stored document format: d1"},
           {"another format word", RawSnapshot("other", "d1", 2, 2, raw),
            "unsupported stored document format: d1"},
           {"empty schema-2 body", RawSnapshot("quorvel-document", "d1", 2, 2, "[]"),
            "reading document d1: unsupported document body version"},
           {"repeated section",
            RawSnapshot("quorvel-document", "d1", 2, 3,
                        R"([{"id":"section_a","type":"section","format":"markdown","text":""},)"
                        R"({"id":"section_a","type":"section","format":"markdown","text":""}])"),
            "reading document d1: invalid or repeated section ID"},
       }) {
    SCOPED_TRACE(c.name);
    Result<documentrecords::WorkspaceDocument> back = DecodeDatabaseDocument(RowOf(doc, c.json));
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().Message(), c.error);
  }
  // Only the prefix is compared, as the rest of the message comes from the JSON reader.
  Result<documentrecords::WorkspaceDocument> broken =
      DecodeDatabaseDocument(RowOf(doc, "{\"format\":"));
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("reading document d1: "));
  // Keys a later build may add are no reason to refuse a row.
  std::string later = RawSnapshot("quorvel-document", "d1", 2, 2, raw);
  // Position 1 is just after the opening brace, so the text becomes
  // {"origin":"import","format":... and stays valid JSON.
  later.insert(1, "\"origin\":\"import\",");
  PLUVO_EXPECT_OK(DecodeDatabaseDocument(RowOf(doc, later)));
}

// The workspace database checks the format word, schema version, id and version of every
// snapshot it stores; what the encoder writes must pass those checks.
TEST(EncodeDatabaseDocumentTest, WorkspaceDatabaseAcceptsTheSnapshot) {
  Context ctx;
  sqldb::testing::TempDir dir;
  auto db = repository::testing::CreateSchemaDB(ctx, dir.path() + "/app.db", "workspace");
  PLUVO_ASSERT_OK(db);
  repository::projects::WorkspaceProjectModel project;
  project.id = "p1";
  project.name = "p1";
  project.storage_mode = "document-db-v1";
  project.status = "active";
  project.project_dir = dir.path() + "/projects/p1";
  project.relative_dir = "projects/p1";
  PLUVO_ASSERT_OK(repository::projects::WorkspaceRepository(*db).UpsertProject(ctx, project));
  documentrecords::WorkspaceDocument doc = SampleDocument();
  PLUVO_ASSERT_OK((*db)->Exec(ctx,
                              "INSERT INTO documents (project_id, id, relative_path, content_hash, "
                              "observation_status, observed_at) VALUES (?, ?, '', ?, 'present', "
                              "CURRENT_TIMESTAMP)",
                              "p1", doc.id, DocumentContentHash(doc.content)));
  // Hands back the error of the insert itself, which is true in a condition when the insert
  // failed.
  auto insert = [&](int64_t version, const std::string& json) {
    return (*db)
        ->Exec(ctx,
               "INSERT INTO document_contents (project_id, document_id, version, snapshot_json, "
               "created_at, updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
               "p1", doc.id, version, json)
        .error();
  };
  Result<std::string> json = EncodeDatabaseDocument(doc);
  PLUVO_ASSERT_OK(json);
  // Tried first, while the table is still empty, so the refusal cannot come from a row already
  // there. The row says version 4 and the snapshot 3.
  EXPECT_TRUE(insert(doc.version + 1, *json)) << "a row of another version is refused";
  PLUVO_EXPECT_OK(insert(doc.version, *json));
  PLUVO_EXPECT_OK((*db)->Close());
}

// The media a write hands the store must be what the store would read from the snapshot.
TEST(EncodeDatabaseDocumentTest, GivesTheMediaTheStoreReadsFromTheSnapshot) {
  const std::string img = "![a](/api/v1/media-assets/a1/content)";
  // In the numeric case section_b has no plain slash in its text, so its media is found only if
  // "&#" counts as a possible reference; the named case depends on "&sol;" in the same way. The
  // ampersand case has none of the three signs, so the encoder skips parsing it and must still
  // agree with the full read.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"no media", kA + "\n## A\n\ntext"},
           {"media before the first marker", img + "\n\n" + kA + "\n## A\n"},
           {"media in two sections",
            kA + "\n## A\n" + img + "\n" + kB + "\n## B\n" + img + " ![b](asset://b%202) <x & y>"},
           {"media in code", kA + "\n## A\n`" + img + "`\n```\n" + img + "\n" + kB + "\n```\n"},
           {"empty text", ""},
           {"text that is not UTF-8", kA + "\n## A\n![\xff](/api/v1/media-assets/a\xfe/content)"},
           // A '/' may be written as a character reference; prose with a bare '&' holds none.
           {"slashes as numeric references",
            kA + "\n## A\n![a](&#47;api&#x2F;v1&#047;media-assets/a2/content)\n" + kB +
                "\n## B\n![b](asset:&#X2f;&#x002F;b3)"},
           {"slashes as named references", kA + "\n## A\n![a](asset:&sol;&sol;c4)"},
           {"ampersands without a slash", kA + "\n## A\n\nfish & chips &amp; peas &copy;"},
       }) {
    SCOPED_TRACE(name);
    const documentrecords::WorkspaceDocument doc{
        .id = "d1", .title = "T", .content = content, .version = 2};
    repository::documents::SnapshotMedia media;
    PLUVO_ASSERT_OK_AND_ASSIGN(std::string json,
                               EncodeDatabaseDocument(doc, IdentityCheck::kReadBack, &media));
    PLUVO_ASSERT_OK_AND_ASSIGN(std::string plain, EncodeDatabaseDocument(doc));
    // Asking for the media must not alter the bytes that are stored.
    EXPECT_EQ(json, plain);
    PLUVO_ASSERT_OK_AND_ASSIGN(repository::documents::SnapshotMedia read,
                               repository::documents::ReadSnapshotMedia(json));
    EXPECT_EQ(media.asset_ids, read.asset_ids);
    ASSERT_EQ(media.blocks.size(), read.blocks.size());
    for (size_t i = 0; i < read.blocks.size(); ++i) {
      EXPECT_EQ(media.blocks[i].block_id, read.blocks[i].block_id) << i;
      EXPECT_EQ(media.blocks[i].media_ids, read.blocks[i].media_ids) << i;
    }
    EXPECT_EQ(media.Owners(), read.Owners());
    // Two empty results would also be equal, so these cases must find something. The check is
    // chosen by the start of the case name, and renaming a case would silently drop it.
    if (name.starts_with("slashes")) {
      EXPECT_FALSE(read.Owners().empty());
    }
  }
}

// The document a write keeps for its row must be the one the decode reads from that row,
// or none when only the decode can tell.
TEST(EncodeDatabaseDocumentTest, GivesTheDocumentTheDecodeReadsBack) {
  struct Case {
    std::string name;
    std::function<void(documentrecords::WorkspaceDocument&)> change;
    bool given;  // whether the encoding gives the document
  };
  const std::vector<Case> cases = {
      {"identities, tags to normalise and escaped characters",
       [](documentrecords::WorkspaceDocument&) {}, true},
      {"no identities and an empty text",
       [](documentrecords::WorkspaceDocument& d) {
         // Cases that replace the text clear the identities, because the encoding would otherwise
         // fail before there was a stored document to compare.
         d.block_identities.reset();
         d.content = "";
       },
       true},
      {"markers written another way, in a fence and at the end",
       [](documentrecords::WorkspaceDocument& d) {
         d.block_identities.reset();
         // The stored text differs from this one: the first marker loses its indent and the last
         // gains a line end. That is why the result is compared with the decoded document and not
         // with the input. The carriage returns stay, being part of their lines.
         d.content = "  <!--section-id:section_a-->\n## A\r\n\r\n```\n" + kB + "\n```\n" + kB;
       },
       true},
      {"a control character and a text ending without a line end",
       [](documentrecords::WorkspaceDocument& d) {
         d.block_identities.reset();
         d.title = std::string("t\x01\x7f", 3);
         d.content = kA + "\n## A\n\x1b[0m\t\"quoted\" \\ back";
       },
       true},
      {"a repeated section id, which the decode refuses",
       [](documentrecords::WorkspaceDocument& d) {
         d.block_identities.reset();
         // Encoding succeeds, since splitting does not look for repeats. Assembling the Markdown
         // refuses the second section_a, so no document is given.
         d.content = kA + "\n## A\n" + kA + "\n## B\n";
       },
       false},
      {"a text that is not UTF-8",
       [](documentrecords::WorkspaceDocument& d) {
         d.block_identities.reset();
         d.content = kA + "\n## A\n\xff\xfe";
       },
       false},
      {"a tag that is not UTF-8",
       [](documentrecords::WorkspaceDocument& d) {
         // The text itself is valid here, so the fields beside it have to be checked on their own:
         // a lone \xc3 would be replaced in the JSON and read back as something else.
         d.tags = {"ok", "\xc3"};
       },
       false},
      {"a folder that is not UTF-8",
       [](documentrecords::WorkspaceDocument& d) { d.folder_id = "f\xe2\x82"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documentrecords::WorkspaceDocument doc = SampleDocument();
    c.change(doc);
    repository::documents::SnapshotMedia media;
    std::optional<documentrecords::WorkspaceDocument> stored;
    PLUVO_ASSERT_OK_AND_ASSIGN(
        std::string json, EncodeDatabaseDocument(doc, IdentityCheck::kReadBack, &media, &stored));
    PLUVO_ASSERT_OK_AND_ASSIGN(std::string plain, EncodeDatabaseDocument(doc));
    EXPECT_EQ(json, plain);
    const DocumentContentRow row = RowOf(doc, json);
    Result<documentrecords::WorkspaceDocument> decoded = DecodeDatabaseDocument(row);
    ASSERT_EQ(stored.has_value(), c.given);
    // Nothing is asked of the decode in these cases: it may refuse the row, as with the repeated
    // id, or give a document with replaced bytes.
    if (!c.given) continue;
    PLUVO_ASSERT_OK(decoded);
    // What the write adds from its row.
    stored->sort_order = row.sort_order;
    stored->updated_at = FormatRFC3339Nano(row.updated_at);
    EXPECT_EQ(json::Marshal(*stored), json::Marshal(*decoded));
    EXPECT_EQ(stored->content, decoded->content);
    EXPECT_EQ(stored->tags, decoded->tags);
    EXPECT_EQ(stored->block_identities, decoded->block_identities);
    EXPECT_EQ(stored->version, decoded->version);
    EXPECT_EQ(stored->filename, decoded->filename);
  }
}

TEST(DocumentContentHashTest, IsTheSha256OfTheMarkdown) {
  // The digest of zero bytes, written out so that a change of algorithm or of letter case shows.
  // The next check covers a text with its final line end, which counts towards the hash.
  EXPECT_EQ(DocumentContentHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DocumentContentHash("# T\n"), crypto::Sha256Hex("# T\n"));
}

}  // namespace
}  // namespace pluvo::service::documents
