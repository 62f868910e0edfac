// The export and import routes end to end over the real document service on a workspace
// database (SQLite, and the PostgreSQL test server when one is configured), reached over
// loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/raw_client.h"
#include "services/server/internal/http/documents/document_exchange_handlers.h"
#include "services/server/internal/http/documents/workspace_http_test_support.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"

namespace pluvo::http::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each test starts with the exchange and workspace routes served over a database set up by the
// base fixture. Call returns the answer as JSON with the HTTP status under "status", so tests
// compare fields of that object.
class DocumentExchangeRoutesTest : public testing::WorkspaceHTTPTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so without
    // this check the routes would be built on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    routes::Handlers handlers;
    // The same tests are given to both groups, so a missing record or a version conflict is
    // recognised alike on either set of routes.
    const ErrorTests errors{
        .is_not_found = [](const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); },
        .is_version_conflict = records::IsWorkspaceVersionConflict};
    handlers.feature_routes.push_back(Routes(NewDocumentExchange(service_, errors)));
    // The workspace group serves the plain document routes that the tests use to list, read and
    // update what an import created. Both groups share service_, so a change made through one is
    // seen through the other.
    handlers.feature_routes.push_back(Routes(NewWorkspace(service_, errors)));
    Serve(handlers);
  }

  static constexpr char kWorkspace[] = "/api/v1/projects/p1/workspace";
};

// The document is created directly through the service and starts at version 1, which is why
// expectedVersion=1 succeeds below.
TEST_P(DocumentExchangeRoutesTest, ExportAnswersTheFileAtTheExpectedVersion) {
  auto created =
      Create("p1", {.id = "d", .title = "第一集", .content = "# 开场", .category = "screenplay"});
  PLUVO_ASSERT_OK(created);
  const std::string path = std::string(kWorkspace) + "/documents/d/export";
  nlohmann::json exported = Call("GET", path + "?format=yaml&expectedVersion=1");
  ASSERT_EQ(exported["status"], 200) << exported.dump();
  EXPECT_EQ(exported["data"]["version"], 1);
  EXPECT_EQ(exported["data"]["format"], "yaml");
  EXPECT_EQ(exported["data"]["title"], "第一集");
  // MatchesRegex must match the whole text, so this fixes how the file opens and its last two
  // lines and leaves what lies between open.
  EXPECT_THAT(
      exported["data"]["content"].get<std::string>(),
      MatchesRegex("document:\n  body:\n(.|\n)*format: quorvel-document\nschemaVersion: 2\n"));
  EXPECT_EQ(exported["data"]["warnings"], nlohmann::json::parse(R"([
              "仅导出文档当前内容、分类、标签和身份；项目文件夹、生成记录、历史及素材源文件不随文档打包。",
              "重新导入会创建副本并分配新的文档与章节身份；外部引用须在目标项目中存在。"])"));

  // An explicit 0, a missing value and an unreadable one all reach the service as 0, so the three
  // queries must give the same conflict text against current version 1.
  for (const char* query :
       {"?format=yaml&expectedVersion=0", "?format=yaml", "?format=yaml&expectedVersion=x"}) {
    ExpectError(Call("GET", path + query), 409,
                "document d was modified by another agent (expected version 0, current 1); "
                "re-read before retrying");
  }
  // Format names are case-sensitive. The version is right here, so the format is the only thing
  // left to refuse.
  ExpectError(Call("GET", path + "?format=JSON&expectedVersion=1"), 400,
              "invalid document input: 不支持的导出格式");
  ExpectError(
      Call("GET", std::string(kWorkspace) + "/documents/none/export?format=json&expectedVersion=1"),
      404, "文档不存在", "workspace.document_not_found");
}

TEST_P(DocumentExchangeRoutesTest, PreviewThenImportCreatesTheCopy) {
  const std::string body =
      R"({"filename":"第一集.md","content":"# 开场\n\n正文","operationId":"op1"})";
  nlohmann::json preview = Call("POST", std::string(kWorkspace) + "/document-import/preview", body);
  ASSERT_EQ(preview["status"], 200) << preview.dump();
  const nlohmann::json& data = preview["data"];
  EXPECT_EQ(data["document"]["title"], "第一集");
  EXPECT_EQ(data["document"]["category"], "reference");
  // The id is already chosen at preview; the import below must create the document under this very
  // id.
  EXPECT_THAT(data["document"]["id"].get<std::string>(), MatchesRegex("doc-import-[0-9a-f]{32}"));
  EXPECT_EQ(data["canImport"], true);
  EXPECT_EQ(data["sections"], 1);
  EXPECT_EQ(data["blockers"], nlohmann::json::array());
  EXPECT_THAT(data["previewHash"].get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  // A preview is repeatable: the same body gives the same id and hash. The confirmation depends on
  // this, because the import only accepts the hash that a preview of the same request gave.
  nlohmann::json again = Call("POST", std::string(kWorkspace) + "/document-import/preview", body);
  EXPECT_EQ(again["data"], data);

  const std::string import = std::string(kWorkspace) + "/document-import";
  // Each suffix goes in where the body's closing brace was cut off, and the brace is then put
  // back. The cases are no hash field, an empty hash and a wrong one, and none of them may import.
  for (const std::string& hash : {std::string(""), std::string(R"(,"previewHash":"")"),
                                  std::string(R"(,"previewHash":"abc")")}) {
    ExpectError(Call("POST", import, body.substr(0, body.size() - 1) + hash + "}"), 400,
                "invalid document input: 文件、选项或引用已变化，请重新预览并确认");
  }
  nlohmann::json imported = Call("POST", import,
                                 body.substr(0, body.size() - 1) + R"(,"previewHash":")" +
                                     data["previewHash"].get<std::string>() + "\"}");
  ASSERT_EQ(imported["status"], 200) << imported.dump();
  EXPECT_EQ(imported["data"]["document"]["id"], data["document"]["id"]);
  EXPECT_EQ(imported["data"]["document"]["content"], data["document"]["content"]);
  EXPECT_EQ(imported["data"]["state"]["projectId"], "p1");
  // A single document shows that the two previews and the three refused imports stored nothing.
  ASSERT_EQ(imported["data"]["state"]["documents"].size(), 1u);
  nlohmann::json listed = Call("GET", std::string(kWorkspace) + "/documents");
  EXPECT_EQ(listed["data"]["documents"][0]["id"], data["document"]["id"]);
}

// Nested blocks that share kind, lines and hash (a table's header row and its cells, a list
// item's list and the list inside it): the preview and the import agree, and the imported
// document's identities read back at its next save.
TEST_P(DocumentExchangeRoutesTest, FilesWhoseNestedBlocksShareTheirLinesAreImported) {
  struct Case {
    const char* name;
    std::string markdown;
  };
  // In "- - a" the outer item's content is itself a list, so both lists start and end on the same
  // line; "1. - x" does the same with an ordered list outside.
  const Case cases[] = {
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |"},
      {"list opening with a list", "- - a"},
      {"ordered item opening with a list", "1. - x"},
  };
  // Gives the cases the operation ids op1, op2 and op3, so that no import is taken for a repeat of
  // an earlier one.
  int operation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json request = {{"filename", std::string(c.name) + ".md"},
                              {"content", c.markdown},
                              {"operationId", "op" + std::to_string(++operation)}};
    nlohmann::json preview =
        Call("POST", std::string(kWorkspace) + "/document-import/preview", request.dump());
    ASSERT_EQ(preview["status"], 200) << preview.dump();
    EXPECT_EQ(preview["data"]["canImport"], true) << preview.dump();
    // The hash is added to the object that was previewed, so filename, content and operationId
    // stay the same between the two calls.
    request["previewHash"] = preview["data"]["previewHash"];
    nlohmann::json imported =
        Call("POST", std::string(kWorkspace) + "/document-import", request.dump());
    ASSERT_EQ(imported["status"], 200) << imported.dump();
    const nlohmann::json& doc = imported["data"]["document"];
    EXPECT_EQ(doc["content"], c.markdown);

    const std::string path = std::string(kWorkspace) + "/documents/" + doc["id"].get<std::string>();
    // A new import is at version 1, so this save expects 1 and leaves the document at 2. Only the
    // title changes; the content must come back exactly as it was in the file.
    nlohmann::json updated =
        Call("PATCH", path, nlohmann::json{{"title", "again"}, {"expectedVersion", 1}}.dump());
    ASSERT_EQ(updated["status"], 200) << updated.dump();
    nlohmann::json read = Call("GET", path);
    ASSERT_EQ(read["status"], 200) << read.dump();
    EXPECT_EQ(read["data"]["content"], c.markdown);
    EXPECT_EQ(read["data"]["version"], 2);
  }
}

TEST_P(DocumentExchangeRoutesTest, ImportRequestsAreDecodedStrictlyAndCheckedAsFiles) {
  const std::string preview = std::string(kWorkspace) + "/document-import/preview";
  nlohmann::json text =
      Call("POST", preview, R"({"filename":"a.txt","content":"x","operationId":"op1"})");
  EXPECT_EQ(text["status"], 400);
  EXPECT_THAT(text["message"].get<std::string>(), HasSubstr("仅支持 JSON、YAML 和 Markdown 文档"));
  // In order: an unknown field, a second JSON value after the first, an empty body, and an array
  // where an object is needed.
  for (const char* body :
       {R"({"filename":"a.md","content":"x","operationId":"op1","extra":1})",
        R"({"filename":"a.md","content":"x","operationId":"op1"} {})", "", "[]"}) {
    EXPECT_EQ(Call("POST", preview, body)["status"], 400) << body;
  }
  // The file itself is acceptable, so the 403 comes from the project alone. A read-only project
  // refuses even the preview, which stores nothing.
  ExpectError(Call("POST", "/api/v1/projects/legacy/workspace/document-import/preview",
                   R"({"filename":"a.md","content":"x","operationId":"op1"})"),
              403, "旧项目为只读，仅支持查看、预览和导出", "workspace.project_read_only");

  // Bodies above the server's usual limit reach these routes; the file inside is still
  // held to its own 32 MiB.
  const std::string large(33 * 1024 * 1024, 'a');
  // 33 MiB of content is below the routes' 65 MiB body limit but above the 32 MiB allowed for a
  // file. The body is therefore read and decoded, and the refusal is the service's 400, not a 413.
  for (const char* route : {"/document-import/preview", "/document-import"}) {
    ExpectError(Call("POST", std::string(kWorkspace) + route,
                     R"({"filename":"a.md","operationId":"op1","content":")" + large + "\"}"),
                400, "invalid document input: 文件须为 UTF-8，且不超过 32 MiB");
  }
  // Any other route keeps the usual limit: the server refuses the body unread and closes.
  // The client may still be writing then; that write must fail the request, not end the
  // test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  httplib::Result elsewhere = client_->Post(
      std::string(kWorkspace) + "/documents",
      R"({"title":"t","category":"reference","content":")" + large + "\"}", "application/json");
  // Depending on when the connection closes, the client sees either no response at all or an error
  // status; both count as refused.
  EXPECT_TRUE(!elsewhere || elsewhere->status >= 400);
  // Covers the two oversized imports as well as the plain create: none of them may leave a
  // document behind.
  EXPECT_TRUE(service_->ListWorkspaceDocuments(ctx_, "p1")->documents.empty());
}

// A declared length over the limit is answered once the first mebibyte the server reads
// before any handler runs is in, without waiting for the rest that a client may never send.
TEST_P(DocumentExchangeRoutesTest, BodiesDeclaredOverTheLimitAreRefusedUnread) {
  struct Case {
    const char* route;
    size_t length;
  };
  // Each route is tried one byte over the limit, at 68157441 bytes, to pin the exact boundary, and
  // at 190 MiB, far beyond it.
  const Case cases[] = {
      {"/document-import/preview", kDocumentImportBodyLimit + 1},
      {"/document-import", kDocumentImportBodyLimit + 1},
      {"/document-import/preview", size_t{190} << 20},
      {"/document-import", size_t{190} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.length));
    httpserver::testing::RawClient raw(server_->port());
    ASSERT_TRUE(raw.connected());
    // Only the headers, the start of the JSON and 1 MiB of content are sent, and the connection
    // stays open. A server that waited for the declared length would not answer, and the read
    // below would give up after ten seconds.
    ASSERT_TRUE(raw.Send(std::string("POST ") + kWorkspace + c.route +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(c.length) +
                         "\r\n\r\n{\"filename\":\"a.md\",\"content\":\"" +
                         std::string(1024 * 1024, 'x')));
    const std::string answer = raw.ReadAll(std::chrono::seconds(10));
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413 "));
    // The text shows that the refusal came through the import routes' own body decoding, where a
    // body that is too large is mapped to 413.
    EXPECT_THAT(answer, HasSubstr("invalid json body: http: request body too large"));
  }
  EXPECT_TRUE(service_->ListWorkspaceDocuments(ctx_, "p1")->documents.empty());
}

TEST_P(DocumentExchangeRoutesTest, AnAccountReachesOnlyItsOwnProjects) {
  const std::string path = "/api/v1/projects/acme-project/workspace/document-import/preview";
  const std::string body = R"({"filename":"a.md","content":"# x","operationId":"op1"})";
  // The last argument is the account the call is made as. Path and body stay the same for the next
  // call, so only the account can explain the different answer.
  EXPECT_EQ(Call("POST", path, body, "acme")["status"], 200);
  // Another account's project is answered just like a missing document, with 404 and not 403, so
  // the answer does not reveal that the project exists.
  ExpectError(Call("POST", path, body, "someone-else"), 404, "文档不存在",
              "workspace.document_not_found");
  ExpectError(Call("GET",
                   "/api/v1/projects/acme-project/workspace/documents/d/export?format=json&"
                   "expectedVersion=1",
                   "", "someone-else"),
              404, "文档不存在", "workspace.document_not_found");
}

// Runs every test above once for each engine in kEngines, with EngineName supplying the suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Engines, DocumentExchangeRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::documents
