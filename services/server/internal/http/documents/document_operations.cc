/*
 * Both handlers pass one fixed 503 text to response::StandingRefusal and look at no parameter,
 * body or store themselves. The class therefore holds no state, and a route can keep its own copy
 * of it.
 */
#include "services/server/internal/http/documents/document_operations.h"

#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::documents {
namespace {

constexpr std::string_view kRetired = "旧文档操作运行时已停用，文档当前为只读";

}  // namespace

void DocumentOperations::HandleDocumentOperations(httpserver::Request& req,
                                                  httpserver::ResponseWriter& w) const {
  response::StandingRefusal(req, w, 503, "", kRetired);
}

void DocumentOperations::HandleTestDocumentOperations(httpserver::Request& req,
                                                      httpserver::ResponseWriter& w) const {
  response::StandingRefusal(req, w, 503, "", kRetired);
}

DocumentOperations NewDocumentOperations() { return DocumentOperations(); }

}  // namespace pluvo::http::documents
