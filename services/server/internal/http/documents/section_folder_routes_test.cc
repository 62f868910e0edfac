// The section and folder routes end to end over the real document service on a workspace
// database (SQLite, and the PostgreSQL test server when one is configured), reached over
// loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/documents/section_folder_handlers.h"
#include "services/server/internal/http/documents/workspace_http_test_support.h"
#include "services/server/internal/http/routes/register.h"

namespace pluvo::http::documents {
namespace {

using nlohmann::json;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::MatchesRegex;

// Every test gets the base fixture's workspace database and its own HTTP server, which carries
// just the section and folder routes. The tests are parameterized, so each one runs once for every
// engine in kEngines.
class SectionFolderRoutesTest : public testing::WorkspaceHTTPTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because the handlers below are built on its service_.
    DocumentWriteTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so without
    // this check the code below would go on to use a fixture that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    routes::Handlers handlers;
    // The lambda is the not-found test given to the handlers: it recognises the database's
    // missing-record error, so that error can be told apart from other failures.
    handlers.feature_routes.push_back(Routes(NewSectionsAndFolders(
        service_, [](const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); })));
    Serve(handlers);
  }

  static constexpr char kFolders[] = "/api/v1/projects/p1/workspace/folders";
};

TEST_P(SectionFolderRoutesTest, FoldersAreCreatedMovedAndDeletedWithTheirDocuments) {
  // The padded name checks trimming: "  A  " must come back as "A". As the first top-level folder
  // it takes sort order 0, and B after it takes 1.
  json first = Call("POST", kFolders, R"({"name":"  A  "})");
  ASSERT_EQ(first["status"], 200) << first.dump();
  const std::string a = first["data"]["folder"]["id"];
  EXPECT_THAT(a, MatchesRegex("folder-[0-9a-f]{16}"));
  EXPECT_EQ(first["data"]["folder"]["name"], "A");
  EXPECT_EQ(first["data"]["folder"]["sortOrder"], 0);
  EXPECT_EQ(first["data"]["state"]["projectId"], "p1");
  json second = Call("POST", kFolders, R"({"name":"B"})");
  ASSERT_EQ(second["status"], 200) << second.dump();
  EXPECT_EQ(second["data"]["folder"]["sortOrder"], 1);
  // The id is spliced into the JSON text unescaped, which works because it was just matched
  // against folder- and 16 hex digits. C becomes a child of A, and the move and delete checks
  // below depend on that nesting.
  json child = Call("POST", kFolders, R"({"name":"C","parentId":")" + a + R"("})");
  ASSERT_EQ(child["status"], 200) << child.dump();
  const std::string c = child["data"]["folder"]["id"];

  // A name of spaces only is empty once trimmed, so it is refused like a missing name.
  ExpectError(Call("POST", kFolders, R"({"name":"   "})"), 400,
              "invalid document input: 文件夹名称无效");
  ExpectError(Call("POST", kFolders, R"({"name":"X","parentId":"nope"})"), 400,
              "invalid document input: 目标文件夹不存在");
  // The extra "owner" field alone makes this body invalid, since the name is acceptable. The next
  // call sends no body at all, which must also answer 400.
  EXPECT_EQ(Call("POST", kFolders, R"({"name":"X","owner":"y"})")["status"], 400);
  EXPECT_EQ(Call("POST", kFolders, "")["status"], 400);
  // C lies under A, so putting A under C would close a loop. The move has to be refused for
  // descendants as well as for the folder itself.
  ExpectError(Call("PATCH", std::string(kFolders) + "/" + a, R"({"parentId":")" + c + R"("})"), 400,
              "invalid document input: 文件夹不能移动到自身或子文件夹");
  for (const char* method : {"PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    ExpectError(Call(method, std::string(kFolders) + "/nope", "{}"), 404, "文件夹不存在",
                "workspace.folder_not_found");
  }
  ExpectError(Call("POST", "/api/v1/projects/legacy/workspace/folders", R"({"name":"X"})"), 400,
              "旧项目为只读，仅支持查看、预览和导出");

  // The document starts at version 1 inside C, so the delete below has something to move.
  auto doc = Create("p1", {.id = "d1", .title = "T", .category = "reference", .folder_id = c});
  PLUVO_ASSERT_OK(doc);
  ASSERT_EQ(doc->document.version, 1);
  // Deleting C keeps its document: it moves up to C's parent A, and the move counts as a change,
  // taking the version from 1 to 2.
  json deleted = Call("DELETE", std::string(kFolders) + "/" + c);
  ASSERT_EQ(deleted["status"], 200) << deleted.dump();
  EXPECT_EQ(deleted["data"]["deletedId"], c);
  ASSERT_EQ(deleted["data"]["state"]["documents"].size(), 1u);
  EXPECT_EQ(deleted["data"]["state"]["documents"][0]["version"], 2);
  EXPECT_EQ(deleted["data"]["state"]["documents"][0]["folderId"], a);

  json listed = Call("GET", kFolders);
  ASSERT_EQ(listed["status"], 200) << listed.dump();
  // Three folders were created and C was deleted, leaving A and B. The count also shows that the
  // refused creations above stored nothing.
  EXPECT_EQ(listed["data"]["folders"].size(), 2u);
  ExpectError(Call("GET", "/api/v1/projects/unknown/workspace/folders"), 404, "not found");
}

TEST_P(SectionFolderRoutesTest, SectionsAreListedAndTheirRebuildIsRefused) {
  // The content has a single heading, which is why exactly one section is expected in the list.
  auto doc = Create(
      "p1", {.id = "d1", .title = "T", .content = "## Hero\nBrave", .category = "reference"});
  PLUVO_ASSERT_OK(doc);
  json listed = Call("GET", "/api/v1/projects/p1/workspace/sections");
  ASSERT_EQ(listed["status"], 200) << listed.dump();
  EXPECT_EQ(listed["data"]["projectId"], "p1");
  ASSERT_EQ(listed["data"]["sections"].size(), 1u);
  EXPECT_EQ(listed["data"]["sections"][0]["documentId"], "d1");
  EXPECT_EQ(listed["data"]["sections"][0]["status"], "active");
  json empty = Call("GET", "/api/v1/projects/archived/workspace/sections");
  ASSERT_EQ(empty["status"], 200) << empty.dump();
  // A project without sections must answer an empty array; a JSON null would fail this comparison.
  EXPECT_EQ(empty["data"]["sections"], json::array());
  // An account sees only its own projects' sections.
  ExpectError(Call("GET", "/api/v1/projects/p1/workspace/sections", "", "acme"), 404,
              "not found");

  // The refusal is checked by its reason code as well as its text, after the reads above have
  // shown that listing still works.
  ExpectError(Call("POST", "/api/v1/projects/p1/workspace/sections/reconcile"), 503,
              "文档当前为只读", "workspace.documents_read_only");
}

INSTANTIATE_TEST_SUITE_P(Engines, SectionFolderRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::documents
