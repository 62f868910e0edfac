// Folder writes of a database project on SQLite and PostgreSQL: generated ids and sibling
// places, the refusals of names, parents and sort orders, and a deletion that moves the
// folder's documents and sub-folders up without deleting anything.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/errors.h"
#include "re2/re2.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Runs against the service and context of DocumentWriteTest, with the projects that fixture
// provides. The helpers work on "p1", so a test for another project calls the service itself.
class FolderOperationsTest : public testing::DocumentWriteTest {
 protected:
  // The defaults stand for fields a client did not send: no parent means the top level, no sort
  // order means the next place, and an empty id asks for a generated one.
  Result<documentrecords::DocumentFolderMutationResponse> CreateFolder(
      std::string name, std::optional<std::string> parent = std::nullopt,
      std::optional<int64_t> sort_order = std::nullopt, std::string id = "") {
    return service_->CreateDocumentFolder(ctx_, "p1",
                                          {.id = std::move(id),
                                           .name = std::move(name),
                                           .parent_id = parent,
                                           .sort_order = sort_order});
  }

  // id -> "parent:sort order" of every stored folder.
  std::map<std::string, std::string> Places() {
    // Gives the whole layout as one value, so a single comparison also catches a sibling that
    // moved or a folder that should not exist. A failed listing is recorded and gives an empty
    // map.
    std::map<std::string, std::string> out;
    auto listed = service_->ListDocumentFolders(ctx_, "p1");
    PLUVO_EXPECT_OK(listed);
    if (!listed.ok()) return out;
    for (const auto& f : listed->folders) {
      out[f.id] = f.parent_id + ":" + std::to_string(f.sort_order);
    }
    return out;
  }
};

TEST_P(FolderOperationsTest, CreateTrimsTheNameGeneratesTheIdAndTakesTheNextPlace) {
  auto first = CreateFolder("  A  ");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->folder.name, "A");
  // The id argument was left empty, so this one comes from the generator.
  EXPECT_TRUE(RE2::FullMatch(first->folder.id, "folder-[0-9a-f]{16}")) << first->folder.id;
  EXPECT_EQ(first->folder.sort_order, 0);
  EXPECT_EQ(first->state.project_id, "p1");
  ASSERT_EQ(first->state.folders.size(), 1u);

  auto second = CreateFolder("B");
  PLUVO_ASSERT_OK(second);
  // The one sibling is at 0, so the next place is 0 + 1.
  EXPECT_EQ(second->folder.sort_order, 1);
  // Under another parent the count starts again.
  auto child = CreateFolder("C", first->folder.id);
  PLUVO_ASSERT_OK(child);
  // "A" and "B" are at the top level and do not count here; "C" is the first child of "A".
  EXPECT_EQ(child->folder.sort_order, 0);
  EXPECT_EQ(child->folder.parent_id, first->folder.id);
}

TEST_P(FolderOperationsTest, AnExplicitPlaceMovesTheSiblingsAtAndAfterIt) {
  // The places come from the order of creation: f0 at 0, f1 at 1, f2 at 2.
  for (std::string id : {"f0", "f1", "f2"}) PLUVO_ASSERT_OK(CreateFolder(id, "", std::nullopt, id));
  // Place 1 is taken, so f1 goes from 1 to 2 and f2 from 2 to 3, while f0 before it stays at 0.
  PLUVO_ASSERT_OK(CreateFolder("new", "", 1, "fn"));
  EXPECT_EQ(Places(), (std::map<std::string, std::string>{
                          {"f0", ":0"}, {"f1", ":2"}, {"f2", ":3"}, {"fn", ":1"}}));

  // A rename alone moves nothing.
  auto renamed =
      service_->UpdateDocumentFolder(ctx_, "p1", "f2", {.name = std::string(" Renamed ")});
  PLUVO_ASSERT_OK(renamed);
  // The new name is trimmed on update just as on creation.
  EXPECT_EQ(renamed->folder.name, "Renamed");
  EXPECT_EQ(Places(), (std::map<std::string, std::string>{
                          {"f0", ":0"}, {"f1", ":2"}, {"f2", ":3"}, {"fn", ":1"}}));
}

TEST_P(FolderOperationsTest, RefusalsNameTheirReasonAndWriteNothing) {
  PLUVO_ASSERT_OK(CreateFolder("top", "", std::nullopt, "top"));
  PLUVO_ASSERT_OK(CreateFolder("child", "top", std::nullopt, "child"));
  // Taken after the two valid folders exist, so the comparison after the loop shows whether a
  // refused call wrote something.
  const std::map<std::string, std::string> before = Places();

  // Holds the finished result: the calls run while the list is built, so all refusals have
  // happened before the first one is examined.
  struct Case {
    const char* name;
    Result<documentrecords::DocumentFolderMutationResponse> result;
    std::string message;
  };
  // Exactly the longest accepted name; one more byte makes the refused case, and the last line of
  // the test shows that the limit itself passes.
  const std::string name_1000(1000, 'n');
  std::vector<Case> cases;
  cases.push_back({"blank name", CreateFolder("   "), "文件夹名称无效"});
  cases.push_back({"1001 bytes", CreateFolder(name_1000 + "n"), "文件夹名称无效"});
  // 201 bytes is one over the limit for ids, and the message is the one for names.
  cases.push_back(
      {"long id", CreateFolder("x", "", std::nullopt, std::string(201, 'i')), "文件夹名称无效"});
  cases.push_back({"missing parent", CreateFolder("x", "nope"), "目标文件夹不存在"});
  // "top" exists but " top" does not: names and ids are trimmed, a parent id is not.
  cases.push_back({"parent with a blank", CreateFolder("x", " top"), "目标文件夹不存在"});
  cases.push_back({"negative place", CreateFolder("x", "", -1), "排序值不能为负数"});
  // "child" lies inside "top", so this move would cut both off from the top level.
  cases.push_back(
      {"into its own child",
       service_->UpdateDocumentFolder(ctx_, "p1", "top", {.parent_id = std::string("child")}),
       "文件夹不能移动到自身或子文件夹"});
  cases.push_back(
      {"into itself",
       service_->UpdateDocumentFolder(ctx_, "p1", "top", {.parent_id = std::string("top")}),
       "文件夹不能移动到自身或子文件夹"});
  // A name that is sent but blank is refused; leaving the name out would keep the old one.
  cases.push_back({"rename to blanks",
                   service_->UpdateDocumentFolder(ctx_, "p1", "top", {.name = std::string("   ")}),
                   "文件夹名称无效"});
  cases.push_back({"update to a negative place",
                   service_->UpdateDocumentFolder(ctx_, "p1", "top", {.sort_order = -1}),
                   "排序值不能为负数"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.ok());
    EXPECT_TRUE(Is(c.result.error(), ErrInvalidDocumentInput));
    // The comparison is exact, so the wrapped error's text and the reason after it are both part
    // of what callers may rely on.
    EXPECT_EQ(c.result.error().Message(), "invalid document input: " + c.message);
  }
  EXPECT_EQ(Places(), before);
  // Stays after the comparison with before, since this creation succeeds and adds a folder.
  PLUVO_EXPECT_OK(CreateFolder(name_1000));
}

TEST_P(FolderOperationsTest, MissingFoldersAndReadOnlyProjectsAreRefused) {
  // The update sends no fields at all and must still fail, as the folder is looked up before any
  // field is considered.
  const Error missing[] = {service_->UpdateDocumentFolder(ctx_, "p1", "nope", {}).error(),
                           service_->DeleteDocumentFolder(ctx_, "p1", "nope").error()};
  for (const Error& err : missing) {
    EXPECT_TRUE(Is(err, sqldb::ErrRecordNotFound())) << err.Message();
  }
  for (std::string project : {"legacy", "archived"}) {
    SCOPED_TRACE(project);
    // The request itself is valid, so the refusal can come only from the state of the project.
    auto refused = service_->CreateDocumentFolder(ctx_, project, {.name = "A"});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), domain::ErrLegacyProjectReadOnly)) << refused.error().Message();
  }
}

// Builds outer > gone > sub with one document in "gone" and one in "sub", then deletes the middle
// folder. Things directly inside it move to "outer"; things further down keep their folder.
TEST_P(FolderOperationsTest, DeletingAFolderMovesItsDocumentsAndSubFoldersUp) {
  PLUVO_ASSERT_OK(CreateFolder("outer", "", std::nullopt, "outer"));
  PLUVO_ASSERT_OK(CreateFolder("gone", "outer", std::nullopt, "gone"));
  PLUVO_ASSERT_OK(CreateFolder("sub", "gone", std::nullopt, "sub"));
  auto inside = Create("p1", {.id = "inside",
                              .title = "Inside",
                              .content = "## Hero\nText",
                              .category = "reference",
                              .folder_id = std::string("gone")});
  PLUVO_ASSERT_OK(inside);
  auto deeper = Create("p1", {.id = "deeper",
                              .title = "Deeper",
                              .category = "reference",
                              .folder_id = std::string("sub")});
  PLUVO_ASSERT_OK(deeper);
  // Read back from the store before the deletion, to compare content and place afterwards.
  const documentrecords::WorkspaceDocument before = Stored("p1", "inside");
  ASSERT_EQ(before.version, 1);

  auto deleted = service_->DeleteDocumentFolder(ctx_, "p1", "gone");
  PLUVO_ASSERT_OK(deleted);
  EXPECT_EQ(deleted->deleted_id, "gone");
  // "sub" now has "outer" as its parent and place 0, since "gone" was the only other folder there.
  EXPECT_EQ(Places(), (std::map<std::string, std::string>{{"outer", ":0"}, {"sub", "outer:0"}}));

  const documentrecords::WorkspaceDocument moved = Stored("p1", "inside");
  // The deletion writes the moved document once, so its version goes from 1 to exactly 2.
  EXPECT_EQ(moved.version, 2);
  EXPECT_EQ(moved.folder_id, "outer");
  EXPECT_EQ(moved.content, before.content);
  EXPECT_EQ(moved.sort_order, before.sort_order);
  // A moved document is stored with block identities when its content can be read, as this heading
  // and text can.
  EXPECT_TRUE(moved.block_identities.has_value());
  // Documents inside the sub-folder stay where they are.
  const documentrecords::WorkspaceDocument stayed = Stored("p1", "deeper");
  // Version 1 shows that the document was not written again, beyond having the same folder.
  EXPECT_EQ(stayed.version, 1);
  EXPECT_EQ(stayed.folder_id, "sub");
}

// Each TEST_P above runs once for every engine in kEngines, and EngineName puts the engine into
// the test's name, so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, FolderOperationsTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
