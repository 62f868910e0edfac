// What a failed folder write answers: refusals keep their text, a store's failure does not.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/format.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/documents/section_folder_handlers.h"
#include "services/server/internal/service/documents/folder_errors.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;

// Stands in for the store's own error; the handler recognises it only through the predicate passed
// in below.
const Error kRecordNotFound = Sentinel("record not found");

TEST(FolderMutationErrorTest, RefusalsAnswer400WithTheirTextAndStoreFailuresStayOpaque) {
  struct Case {
    Error err;
    int status;
    std::string message;
    std::string reason;
  };
  // The first two errors wrap a sentinel, so matching has to follow the chain. The last wraps none
  // and must become a 500 whose text hides the table and column names.
  const Case cases[] = {
      {Errorf("loading: %w", kRecordNotFound), 404, "文件夹不存在", "workspace.folder_not_found"},
      {Errorf("%w: 目标文件夹不存在", documents::ErrInvalidDocumentInput), 400,
       "invalid document input: 目标文件夹不存在", ""},
      {documents::ErrDocumentsReadOnly, 400, "documents are read-only", ""},
      {domain::ErrLegacyProjectReadOnly, 400, "旧项目为只读，仅支持查看、预览和导出", ""},
      {documents::ErrFolderDocumentChanged, 400, "invalid transaction", ""},
      {Error("UNIQUE constraint failed: document_folders.project_id, document_folders.id"), 500,
       "internal error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    httpserver::Router router;
    // The route captures the case by reference, which holds because the server lives only within
    // this iteration.
    router.Root().Get("/e", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
      WriteFolderMutationError(
          req, w, [](const Error& e) { return Is(e, kRecordNotFound); }, c.err);
    });
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    httplib::Result res = client.Get("/e");
    // Checks that a reply arrived at all before it is dereferenced.
    ASSERT_TRUE(res);
    const nlohmann::json body = nlohmann::json::parse(res->body);
    EXPECT_EQ(res->status, c.status);
    // The empty default makes an absent key equal to an empty one, so cases without a reason pass
    // whether or not the body carries the field.
    EXPECT_EQ(body.value("message", ""), c.message);
    EXPECT_EQ(body.value("reason", ""), c.reason);
  }
}

}  // namespace
}  // namespace pluvo::http::documents
