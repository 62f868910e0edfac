/*
 * Pins the JSON text that WorkspaceDocument produces by comparing whole strings, so a renamed key,
 * a changed key order or a newly omitted field fails a case. The first two cases take the sparse
 * and the filled ends of the same field list. The last covers block_identities, which stays in
 * memory and has no place in the JSON in either direction.
 */
#include "services/server/internal/service/documentrecords/workspace_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::documentrecords {
namespace {

// Fields at their defaults split into two groups here: sortOrder, isDirty and comments are still
// written as 0, false and [], while filename, tags and the other optional ones lose their key.
TEST(WorkspaceDocumentJSONTest, EmptyOptionalFieldsAreLeftOut) {
  WorkspaceDocument doc;
  doc.id = "ep-01";
  doc.title = "第一集";
  doc.content = "# A\n";
  doc.updated_at = "2024-01-01T00:00:00Z";
  doc.version = 1;
  EXPECT_EQ(json::Marshal(doc),
            R"({"id":"ep-01","title":"第一集","content":"# A\n","sortOrder":0,)"
            R"("updatedAt":"2024-01-01T00:00:00Z","isDirty":false,"version":1,"comments":[]})");
}

TEST(WorkspaceDocumentJSONTest, FilledFieldsInOrder) {
  WorkspaceDocument doc;
  doc.id = "d";
  doc.filename = "d.md";
  doc.category = "script";
  doc.parent_id = "p";
  doc.folder_id = "f";
  doc.sort_order = 2;
  doc.tags = {"x"};
  // The nested draft follows its own omission rules: with just an id set, its documentId, title,
  // kind and both times still appear as "".
  doc.workbench_draft = DocumentWorkbenchDraft{.id = "w"};
  doc.artifact = WorkspaceDocumentArtifact{.type = "image"};
  doc.derived_from = {{.document_id = "src", .version = 3}};
  EXPECT_EQ(json::Marshal(doc),
            R"({"id":"d","title":"","filename":"d.md","content":"","category":"script",)"
            R"("parentId":"p","folderId":"f","sortOrder":2,"tags":["x"],"updatedAt":"",)"
            R"("isDirty":false,"version":0,"comments":[],)"
            R"("workbenchDraft":{"id":"w","documentId":"","title":"","kind":"","createdAt":"",)"
            R"("updatedAt":""},"artifact":{"type":"image"},)"
            R"("derivedFrom":[{"documentId":"src","version":3}]})");
}

TEST(WorkspaceDocumentJSONTest, BlockIdentitiesAreNeverWritten) {
  // Three states are compared: no list, a present but empty list, and a list with one entry. All
  // must encode to the same text.
  WorkspaceDocument absent;
  WorkspaceDocument empty;
  empty.block_identities.emplace();
  WorkspaceDocument filled;
  filled.block_identities = std::vector<markdownblocks::DocumentBlockIdentity>{
      {"block_aaaaaaaaaaaaaaaaaaaa", "paragraph", {1, 1}, "h"}};
  const std::string expected = json::Marshal(absent);
  EXPECT_EQ(json::Marshal(empty), expected);
  EXPECT_EQ(json::Marshal(filled), expected);
  // The search text leaves out the first letter, so a key starting with either "b" or "B" would be
  // caught.
  EXPECT_EQ(expected.find("lockIdentit"), std::string::npos);

  // Decoding never fills the list, so absent stays apart from present-but-empty.
  WorkspaceDocument back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(expected, &back));
  EXPECT_FALSE(back.block_identities.has_value());
}

}  // namespace
}  // namespace pluvo::service::documentrecords
