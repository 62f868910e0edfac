// What the three error writers and the short mapping answer for each kind of failure.
#include "services/server/internal/http/documents/workspace_errors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/documentrecords/document_relations.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::http::documents {
namespace {

namespace documents = service::documents;
namespace documentrecords = service::documentrecords;

// Stands in for a missing record. The is_not_found test in Write matches it through Is, so a case
// that passes this value takes a writer's not-found branch and any other error does not.
const Error kNotFound = Sentinel("record not found");

using Writer = std::function<void(httpserver::Request&, httpserver::ResponseWriter&,
                                  const ErrorTests&, const Error&)>;

// The parts of an HTTP answer that the cases compare. The zero status is what Write leaves when no
// answer arrived, and no case wants 0, so a lost connection fails the status check.
struct Answer {
  int status = 0;
  std::string message;
  std::string reason;
};

// Runs one writer inside a real GET route and reads back what a client receives, so the status
// line and the JSON body are both tested. Each call builds its own router, server and client, and
// nothing carries over between cases.
Answer Write(const Writer& writer, const Error& err) {
  const ErrorTests tests{.is_not_found = [](const Error& e) { return Is(e, kNotFound); },
                         .is_version_conflict = documentrecords::IsWorkspaceVersionConflict};
  httpserver::Router router;
  // The handler captures the locals by reference. That holds because the server is declared after
  // them and so is destroyed before them, and the request finishes inside this function.
  router.Root().Get("/e", [&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    writer(req, w, tests, err);
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result res = client.Get("/e");
  if (!res) return {};
  nlohmann::json body = nlohmann::json::parse(res->body);
  // A body without a reason gives "", so a case that wants "" accepts a missing reason as well as
  // an empty one.
  return {res->status, body.value("message", ""), body.value("reason", "")};
}

TEST(WorkspaceErrorsTest, EachWriterAnswersItsOwnWay) {
  // Wrapped with %w, so the sentinel must be found through the wrapping. The mutation writer
  // answers the fixed 503 text, while the short mapping answers 400 with the whole wrapped text,
  // "deleting: " included.
  const Error read_only = Errorf("deleting: %w", documents::ErrDocumentsReadOnly);
  // The sentinel comes first here, so the text a client gets is "invalid document input: invalid
  // document ID".
  const Error invalid = Errorf("%w: invalid document ID", documents::ErrInvalidDocumentInput);
  const Error conflict = documentrecords::NewWorkspaceVersionConflictError("d1", 1, 2);
  // Matches no predicate and wraps no sentinel, so it reaches the last branch. Its text must not
  // appear in the answer, which says only "internal error".
  const Error storage = Error("disk I/O error");
  const Error relation = documentrecords::NewDocumentRelationValidationError("bad relation");
  struct Case {
    std::string name;
    Writer writer;
    Error err;
    Answer want;
  };
  // The same error values go through different writers, since the writer decides the answer:
  // kNotFound is workspace.document_not_found from the mutation writer but
  // workspace.source_not_found from the relation writer. A read-only legacy project has an answer
  // of its own, 403 with workspace.project_read_only, apart from the 503 for read-only documents.
  const Case cases[] = {
      {"MutationReadOnly",
       WriteDocumentMutationError,
       read_only,
       {503, "文档当前为只读", "workspace.documents_read_only"}},
      {"MutationInvalid",
       WriteDocumentMutationError,
       invalid,
       {400, "invalid document input: invalid document ID", ""}},
      {"MutationNotFound",
       WriteDocumentMutationError,
       kNotFound,
       {404, "文档不存在", "workspace.document_not_found"}},
      {"MutationConflict", WriteDocumentMutationError, conflict, {409, conflict.Message(), ""}},
      {"MutationStorage", WriteDocumentMutationError, storage, {500, "internal error", ""}},
      {"MutationLegacyProject",
       WriteDocumentMutationError,
       domain::ErrLegacyProjectReadOnly,
       {403, domain::ErrLegacyProjectReadOnly.Message(), "workspace.project_read_only"}},
      {"RelationNotFound",
       WriteDocumentRelationError,
       kNotFound,
       {404, "来源文档或节点不存在", "workspace.source_not_found"}},
      {"RelationInvalid", WriteDocumentRelationError, relation, {400, "bad relation", ""}},
      {"RelationHistory",
       WriteDocumentRelationError,
       documents::ErrDocumentHistoryUnavailable,
       {503, "文档历史暂不可用", "workspace.document_history_unavailable"}},
      {"ShortReadOnly", WriteDocumentShortError, read_only, {400, read_only.Message(), ""}},
      {"ShortInvalid", WriteDocumentShortError, invalid, {400, invalid.Message(), ""}},
      {"ShortNotFound",
       WriteDocumentShortError,
       kNotFound,
       {404, "文档不存在", "workspace.document_not_found"}},
      {"ShortConflict", WriteDocumentShortError, conflict, {409, conflict.Message(), ""}},
      {"ShortStorageStaysHidden", WriteDocumentShortError, storage, {500, "internal error", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = Write(c.writer, c.err);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.reason, c.want.reason);
  }
}

}  // namespace
}  // namespace pluvo::http::documents
