// The document and section history routes over loopback HTTP on a workspace database: input
// checks answered before the store, then the answers of a build that keeps no history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/http/documents/document_history_handlers.h"
#include "services/server/internal/http/documents/routes.h"
#include "services/server/internal/http/documents/workspace_http_test_support.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"

namespace pluvo::http::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using ::testing::StartsWith;

constexpr char kDocumentHistory[] = "/api/v1/projects/p1/workspace/documents/d1/history";
constexpr char kSectionHistory[] =
    "/api/v1/projects/p1/workspace/documents/d1/sections/section_a/history";

// Registers the history handlers alone, over a live server, so the answers below come from these
// handlers and from the project guard set here.
class DocumentHistoryRoutesTest : public testing::WorkspaceHTTPTest {
 protected:
  void SetUp() override {
    DocumentWriteTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it is
    // checked here before service_ is used or a server started.
    if (IsSkipped() || HasFatalFailure()) return;
    routes::Handlers handlers;
    // The guard asks the real service, which is what lets the restore test see a legacy project
    // refused with 403.
    handlers.require_project_writable = [docs = service_](std::string_view id) {
      return docs->RequireProjectWritable(Context(), id);
    };
    handlers.feature_routes.push_back(Routes(NewDocumentHistory(
        service_,
        {.is_not_found = [](const Error& err) { return Is(err, sqldb::ErrRecordNotFound()); },
         .is_version_conflict = service::documentrecords::IsWorkspaceVersionConflict})));
    Serve(handlers);
  }
};

TEST_P(DocumentHistoryRoutesTest, ListsCheckTheirLimitBeforeReportingNoHistory) {
  struct LimitCase {
    std::string query;
    bool accepted;
  };
  // The edges are 200, the last value accepted, and 201, the first refused. An absent, empty or
  // blank limit passes, and "%20" counts as blank. "+7" passes as a signed number, while a bare
  // "+" is refused, so it is not taken for an encoded space.
  const LimitCase cases[] = {
      {"", true},           {"?limit=", true},     {"?limit=%20", true},  {"?limit=1", true},
      {"?limit=200", true}, {"?limit=+7", true},   {"?limit=0", false},   {"?limit=201", false},
      {"?limit=-1", false}, {"?limit=abc", false}, {"?limit=1.5", false}, {"?limit=+", false}};
  for (const char* base : {kDocumentHistory, kSectionHistory}) {
    for (const LimitCase& c : cases) {
      SCOPED_TRACE(std::string(base) + c.query);
      nlohmann::json answer = Call("GET", base + c.query);
      if (c.accepted) {
        ExpectError(answer, 503, "文档历史暂不可用", "workspace.document_history_unavailable");
      } else {
        ExpectError(answer, 400, "limit 必须是 1 到 200 之间的整数");
      }
    }
  }
  // No revision abc123 is set up, yet the answer is the 503 and not a 404: the missing history is
  // reported before a revision is looked up. A padded "from" changes nothing.
  for (const std::string& path :
       {std::string(kDocumentHistory) + "/abc123", std::string(kDocumentHistory) + "/abc123/diff",
        std::string(kDocumentHistory) + "/abc123/diff?from=%20f0%20"}) {
    SCOPED_TRACE(path);
    ExpectError(Call("GET", path), 503, "文档历史暂不可用",
                "workspace.document_history_unavailable");
  }
  // "%20" decodes to a blank id, which counts as missing and gets a 400, not the 503.
  ExpectError(Call("GET", "/api/v1/projects/p1/workspace/documents/%20/history"), 400,
              "缺少 documentId");
}

TEST_P(DocumentHistoryRoutesTest, RestoresNeedAPositiveExpectedVersion) {
  for (const std::string& path : {std::string(kDocumentHistory) + "/abc123/restore",
                                  std::string(kSectionHistory) + "/abc123/restore"}) {
    SCOPED_TRACE(path);
    ExpectError(Call("POST", path, R"({"expectedVersion":0})"), 400,
                "expectedVersion 必须是正整数");
    // An absent version gets the same answer as 0, so a client cannot restore without stating the
    // version it saw.
    ExpectError(Call("POST", path, "{}"), 400, "expectedVersion 必须是正整数");
    // The version is valid here, so the refusal comes from the unknown "force" field. Only the
    // prefix is compared, because the rest is the decoder's own text.
    nlohmann::json unknown = Call("POST", path, R"({"expectedVersion":1,"force":true})");
    EXPECT_EQ(unknown["status"], 400);
    EXPECT_THAT(unknown["message"].get<std::string>(), StartsWith("invalid json body: "));
    // Only a well-formed request gets as far as the read-only answer, which differs from the 503
    // of the reads above.
    ExpectError(Call("POST", path, R"({"expectedVersion":1})"), 503, "文档当前为只读",
                "workspace.documents_read_only");
  }
  // The body is valid, so the 403 shows that the project guard answers ahead of the read-only 503.
  ExpectError(Call("POST", "/api/v1/projects/legacy/workspace/documents/d1/history/abc/restore",
                   R"({"expectedVersion":1})"),
              403, "旧项目为只读，仅支持查看、预览和导出");
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentHistoryRoutesTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::http::documents
