// The clean-up of documents, folders and ordered lists, and the lookups over document lists.
#include "services/server/internal/service/documentrecords/document_normalize.h"

#include <gtest/gtest.h>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documentrecords/document_markdown.h"
#include "services/server/internal/service/documentrecords/ordered_strings.h"

namespace pluvo::service::documentrecords {
namespace {

// The other fields keep their defaults, among them a sort order of 0, which normalising leaves
// alone. A test that wants the position filled in has to set a negative one.
WorkspaceDocument Doc(std::string id, std::string parent = "") {
  WorkspaceDocument doc;
  doc.id = std::move(id);
  doc.parent_id = std::move(parent);
  return doc;
}

// The two forms differ only in the final line break: the stored form keeps it when it is the
// single thing after the text, the version form drops it. Trailing blank lines, including ones
// made of no-break spaces or their entities, go in both. Spaces at the end of a line with text
// stay, and a lone carriage return isn't treated as a line break.
TEST(DocumentMarkdownTest, VersionAndStoredForms) {
  const struct {
    std::string in, version, stored;
  } cases[] = {
      {"a\r\nb\r\n\r\n\r\n&nbsp;\r\n", "a\nb", "a\nb"},
      {"a\n", "a", "a\n"},  // one final break is the stored form
      {"a\r\n", "a", "a\n"},
      {"a\n\n", "a", "a"},
      {"a\n \u00a0\n&#160;\n\t\n", "a", "a"},
      {"  lead\n", "  lead", "  lead\n"},
      {"tail  \n", "tail  ", "tail  \n"},
      {"\n\n  \n", "", ""},
      {"", "", ""},
      {"x\n&nbsp;", "x", "x"},
      {"a\rb", "a\rb", "a\rb"},
  };
  for (const auto& c : cases) {
    // The input is printed as JSON so that line breaks and tabs show up as escapes in a failure
    // message.
    EXPECT_EQ(NormalizeDocumentVersionMarkdown(c.in), c.version) << json::Marshal(c.in);
    EXPECT_EQ(NormalizeWorkspaceDocumentMarkdown(c.in), c.stored) << json::Marshal(c.in);
  }
}

TEST(NormalizeWorkspaceDocumentsTest, FillsIdsTitlesAndPositions) {
  // Blank ids in both spellings, empty and a single space. The second document carries values that
  // need repair, the third carries ones that must survive.
  std::vector<WorkspaceDocument> in = {Doc(""), Doc(" "), Doc("")};
  in[1].title = "  Act One ";
  in[1].sort_order = -5;
  in[1].category = " Scene ";
  in[1].version = -2;
  in[1].content = "x\r\n\r\n";
  in[1].tags = {" a", "", "b", "a ", "b"};
  in[2].sort_order = 7;
  in[2].updated_at = "2024-01-01T00:00:00Z";
  in[2].version = 4;

  std::vector<WorkspaceDocument> out = NormalizeWorkspaceDocuments(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "doc-1");
  EXPECT_EQ(out[1].id, "doc-2");
  EXPECT_EQ(out[2].id, "doc-3");
  EXPECT_EQ(out[0].title, "未命名");
  EXPECT_EQ(out[1].title, "Act One");
  // -5 is replaced by the document's index, which counts from 0, while its generated id "doc-2"
  // counts from 1.
  EXPECT_EQ(out[1].sort_order, 1);
  EXPECT_EQ(out[2].sort_order, 7);
  EXPECT_EQ(out[1].category, "scene");
  EXPECT_EQ(out[1].version, 1);
  EXPECT_EQ(out[2].version, 4);
  // The CRLF pairs become two line breaks. More than one after the text means trailing blank
  // lines, so none is kept.
  EXPECT_EQ(out[1].content, "x");
  EXPECT_EQ(out[1].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(out[0].updated_at.empty());
  // Holds only because the pass reads the clock once; a reading for each document could differ by
  // nanoseconds.
  EXPECT_EQ(out[1].updated_at, out[0].updated_at);
  EXPECT_EQ(out[2].updated_at, "2024-01-01T00:00:00Z");
}

TEST(NormalizeWorkspaceDocumentsTest, ClearsParentsThatNameNoOtherDocument) {
  // One document for each outcome: its own parent, a parent that matches after trimming, a parent
  // that isn't there, and a repeated id whose second copy has a valid parent.
  std::vector<WorkspaceDocument> in = {Doc("self", "self"), Doc("child", " self "),
                                       Doc("orphan", "missing"), Doc("dup"), Doc("dup", "child")};
  in[0].folder_id = " f1 ";
  std::vector<WorkspaceDocument> out = NormalizeWorkspaceDocuments(in);
  ASSERT_EQ(out.size(), 5u);  // repeated ids stay
  EXPECT_EQ(out[0].parent_id, "");
  // The folder id is only trimmed. No folder list is at hand here, so an unknown folder isn't
  // noticed.
  EXPECT_EQ(out[0].folder_id, "f1");
  // Being a parent needs only an id in the list; that "self" lost its own parent doesn't matter.
  EXPECT_EQ(out[1].parent_id, "self");
  EXPECT_EQ(out[2].parent_id, "");
  EXPECT_EQ(out[4].parent_id, "child");
}

TEST(NormalizeWorkspaceDocumentsTest, NormalizesTheWorkbenchDraft) {
  std::vector<WorkspaceDocument> in = {Doc(" ep1 "), Doc("ep2"), Doc("ep3")};
  in[0].title = " 第一集 ";
  in[0].updated_at = "2024-02-02T00:00:00Z";
  in[0].workbench_draft = DocumentWorkbenchDraft{};
  // In order: id, document id, title, kind, creation time, update time. The values "other" and
  // "movie" are there to be overwritten.
  in[1].workbench_draft =
      DocumentWorkbenchDraft{" d2 ", "other", " Cut ", "movie", " 2024-01-01T00:00:00Z ", ""};
  in[1].updated_at = "2024-03-03T00:00:00Z";

  std::vector<WorkspaceDocument> out = NormalizeWorkspaceDocuments(in);
  ASSERT_TRUE(out[0].workbench_draft.has_value());
  const DocumentWorkbenchDraft& first = *out[0].workbench_draft;
  // Built from the trimmed id, which shows that the draft is handled after the document's own id.
  EXPECT_EQ(first.id, "draft-ep1");
  EXPECT_EQ(first.document_id, "ep1");
  EXPECT_EQ(first.title, "第一集 · 剪辑草稿");
  EXPECT_EQ(first.kind, "episode");
  EXPECT_EQ(first.created_at, "2024-02-02T00:00:00Z");
  EXPECT_EQ(first.updated_at, "2024-02-02T00:00:00Z");

  const DocumentWorkbenchDraft& second = *out[1].workbench_draft;
  EXPECT_EQ(second.id, "d2");
  EXPECT_EQ(second.document_id, "ep2");
  EXPECT_EQ(second.title, "Cut");
  EXPECT_EQ(second.kind, "episode");
  EXPECT_EQ(second.created_at, "2024-01-01T00:00:00Z");
  // The blank update time takes the document's March time rather than the draft's January creation
  // time.
  EXPECT_EQ(second.updated_at, "2024-03-03T00:00:00Z");
  EXPECT_FALSE(out[2].workbench_draft.has_value());

  // A direct call reaches fallbacks that the list pass can't, as that one fills in title and time
  // before it gets to the draft.
  auto untitled = NormalizeWorkbenchDraftRecord(DocumentWorkbenchDraft{}, "d", "  ", "");
  ASSERT_TRUE(untitled.has_value());
  EXPECT_EQ(untitled->title, "未命名 · 剪辑草稿");
  EXPECT_FALSE(untitled->created_at.empty());
  // Both times come from one clock reading, so they match exactly.
  EXPECT_EQ(untitled->updated_at, untitled->created_at);
}

TEST(NormalizeWorkspaceDocumentArtifactTest, Types) {
  const struct {
    std::string type;
    bool kept;
    std::string want;
  } cases[] = {{" Image ", true, "image"},
               {"VIDEO", true, "video"},
               {"prompt", true, "prompt"},
               {"audio", false, ""},
               {"", false, ""}};
  for (const auto& c : cases) {
    WorkspaceDocumentArtifact artifact;
    artifact.type = c.type;
    auto out = NormalizeWorkspaceDocumentArtifact(artifact);
    // Must be an assertion that stops the test: the type is read through the optional next, which
    // needs a value there.
    ASSERT_EQ(out.has_value(), c.kept) << c.type;
    if (c.kept) {
      EXPECT_EQ(out->type, c.want);
    }
  }
  EXPECT_FALSE(NormalizeWorkspaceDocumentArtifact(std::nullopt).has_value());
}

TEST(NormalizeWorkspaceDocumentArtifactTest, TasksAndSelection) {
  WorkspaceDocumentArtifact artifact;
  artifact.type = "image";
  artifact.target_model = " model-x ";
  artifact.task_ids = {" t1", "", "t2", "t1 "};
  // In order: task id, slot index, asset id.
  artifact.selected = WorkspaceDocumentArtifactSelection{" t3 ", 2, " a1 "};
  // Passed by value, so the raw artifact stays as it was and the later cases start again from the
  // same untrimmed task ids.
  auto out = NormalizeWorkspaceDocumentArtifact(artifact);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->target_model, "model-x");
  // " t1" and "t1 " fold into one, the blank goes, and the selected t3 is appended at the end
  // because the list lacks it.
  EXPECT_EQ(out->task_ids, (std::vector<std::string>{"t1", "t2", "t3"}));
  ASSERT_TRUE(out->selected.has_value());
  EXPECT_EQ(out->selected->task_id, "t3");
  EXPECT_EQ(out->selected->asset_id, "a1");

  // A selection of an earlier task adds nothing; a negative slot or no task drops it.
  artifact.selected = WorkspaceDocumentArtifactSelection{"t2", 0, ""};
  EXPECT_EQ(NormalizeWorkspaceDocumentArtifact(artifact)->task_ids,
            (std::vector<std::string>{"t1", "t2"}));
  artifact.selected = WorkspaceDocumentArtifactSelection{"t9", -1, ""};
  out = NormalizeWorkspaceDocumentArtifact(artifact);
  EXPECT_FALSE(out->selected.has_value());
  // A dropped selection leaves no trace: t9 isn't added to the task ids.
  EXPECT_EQ(out->task_ids, (std::vector<std::string>{"t1", "t2"}));
  artifact.selected = WorkspaceDocumentArtifactSelection{"  ", 0, ""};
  EXPECT_FALSE(NormalizeWorkspaceDocumentArtifact(artifact)->selected.has_value());
}

TEST(NormalizeWorkspaceDocumentDerivedFromTest, DropsEmptyAndRepeatedSources) {
  // In order: document id, section id, content hash, usage, version.
  std::vector<WorkspaceDocumentDerivedFrom> in = {
      {" d1 ", " s1 ", " ABCDEF ", " quote ", -3},
      {"d1", "s1", "other", "", 5},  // the same pair again
      {"d1", "", "", "", 2},
      {"  ", "s2", "", "", 1},
      {"d2", "s1", "", "", 0},
  };
  std::vector<WorkspaceDocumentDerivedFrom> out = NormalizeWorkspaceDocumentDerivedFrom(in);
  // Of five entries, the repeated (d1, s1) pair and the one with a blank document id are gone.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].document_id, "d1");
  EXPECT_EQ(out[0].section_id, "s1");
  EXPECT_EQ(out[0].content_hash, "abcdef");
  EXPECT_EQ(out[0].usage, "quote");
  // -3 becomes 0 here, unlike a document's own version, where the lowest value is 1.
  EXPECT_EQ(out[0].version, 0);
  // (d1, blank) is a different pair from (d1, s1), so this entry isn't a repeat.
  EXPECT_EQ(out[1].section_id, "");
  EXPECT_EQ(out[1].version, 2);
  EXPECT_EQ(out[2].document_id, "d2");
  EXPECT_TRUE(NormalizeWorkspaceDocumentDerivedFrom({{" ", "", "", "", 0}}).empty());
}

DocumentFolder Folder(std::string id, std::string parent = "") {
  DocumentFolder folder;
  folder.id = std::move(id);
  folder.parent_id = std::move(parent);
  return folder;
}

TEST(NormalizeDocumentFoldersTest, CyclesAndMissingParentsEndAtTheTop) {
  // P and Q form a cycle and R hangs below it, S is its own parent, T names a missing folder, and
  // U, V, W make a sound chain.
  std::vector<DocumentFolder> in = {
      Folder("P", "Q"),       Folder("Q", "P"), Folder("R", "P"), Folder("S", "S"),
      Folder("T", "missing"), Folder("U", "V"), Folder("V", "W"), Folder("W")};
  std::vector<DocumentFolder> out = NormalizeDocumentFolders(in);
  ASSERT_EQ(out.size(), in.size());
  // R is cleared although it isn't part of the cycle, since its chain never reaches the top. U and
  // V keep their parents because theirs ends at W.
  const std::string want_parents[] = {"", "", "", "", "", "V", "W", ""};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].parent_id, want_parents[i]) << out[i].id;
  }
}

TEST(NormalizeDocumentFoldersTest, IdsNamesOrderAndTimes) {
  // The second and third folders have the same id after trimming, so the later one is dropped; the
  // last one reaches its parent only through trimming.
  std::vector<DocumentFolder> in = {Folder(""), Folder(" a "), Folder("a"), Folder(" "),
                                    Folder("b", " a ")};
  in[1].name = "  Props ";
  in[1].sort_order = -1;
  in[3].sort_order = -1;
  in[4].created_at = "2024-01-01T00:00:00Z";
  std::vector<DocumentFolder> out = NormalizeDocumentFolders(in);
  ASSERT_EQ(out.size(), 4u);  // the second "a" is dropped
  EXPECT_EQ(out[0].id, "folder-1");
  EXPECT_EQ(out[0].name, "未命名文件夹");
  EXPECT_EQ(out[1].id, "a");
  EXPECT_EQ(out[1].name, "Props");
  EXPECT_EQ(out[1].sort_order, 1);
  // Numbered by input position 4, although it is the third folder kept.
  EXPECT_EQ(out[2].id, "folder-4");
  EXPECT_EQ(out[2].sort_order, 3);  // positions count the dropped folder
  EXPECT_EQ(out[3].parent_id, "a");
  EXPECT_EQ(out[3].created_at, "2024-01-01T00:00:00Z");
  // A blank update time follows the creation time, not the current time.
  EXPECT_EQ(out[3].updated_at, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(out[0].created_at.empty());
  EXPECT_EQ(out[0].updated_at, out[0].created_at);
}

TEST(DocumentLookupTest, TrimmedIdsAgainstStoredIds) {
  // Built by hand and not normalised, so " b " keeps its blanks and "a" is there twice.
  std::vector<WorkspaceDocument> docs = {Doc("overview"), Doc("a"), Doc(" b "), Doc("a")};
  EXPECT_TRUE(WorkspaceDocumentIDExists(docs, " a "));
  EXPECT_FALSE(WorkspaceDocumentIDExists(docs, "b"));  // stored with blanks, never matched
  EXPECT_EQ(FindWorkspaceDocumentIndexByID(docs, "a"), 1);
  EXPECT_EQ(FindWorkspaceDocumentIndexByID(docs, "zz"), -1);
  // Compares addresses: the lookup returns the first matching element of the list itself, not a
  // copy.
  EXPECT_EQ(FindWorkspaceDocumentByID(docs, " a"), &docs[1]);
  EXPECT_EQ(FindWorkspaceDocumentByID(docs, "zz"), nullptr);

  EXPECT_TRUE(IsOverviewDocumentID(" overview "));
  EXPECT_FALSE(IsOverviewDocumentID("Overview"));
  // Both copies of "a" count; only the overview is left out.
  EXPECT_EQ(CountRegularWorkspaceDocuments(docs), 3u);
  std::vector<WorkspaceDocument> regular = RegularWorkspaceDocuments(docs);
  ASSERT_EQ(regular.size(), 3u);
  EXPECT_EQ(regular[0].id, "a");
  EXPECT_EQ(regular[1].id, " b ");
}

TEST(NormalizeOrderedStringsTest, TrimsAndKeepsFirstSeenOrder) {
  const struct {
    std::vector<std::string> in, want;
  } cases[] = {
      {{" b", "a ", "", "b", " "}, {"b", "a"}},
      {{}, {}},
      {{"  "}, {}},
      {{"x", "y", "x", "z"}, {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeOrderedStrings(c.in), c.want);
}

// Comparing the whole string fixes the key order too. An empty content, a false isDirty and an
// empty comments list are still written, while the unset category, parent, folder and tags leave
// no key.
TEST(WorkspaceDocumentJsonTest, LeavesOutEmptyOptionalKeys) {
  WorkspaceDocument doc = Doc("d1");
  doc.title = "T";
  doc.updated_at = "2024-01-01T00:00:00Z";
  doc.version = 1;
  EXPECT_EQ(json::Marshal(doc),
            R"({"id":"d1","title":"T","content":"","sortOrder":0,)"
            R"("updatedAt":"2024-01-01T00:00:00Z","isDirty":false,"version":1,"comments":[]})");
}

}  // namespace
}  // namespace pluvo::service::documentrecords
