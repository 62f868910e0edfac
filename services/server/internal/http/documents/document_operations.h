// DocumentOperations: the retired agent document-operation routes, kept registered only to
// answer 503 "旧文档操作运行时已停用，文档当前为只读".
#pragma once

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::documents {

class DocumentOperations {
 public:
  void HandleDocumentOperations(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleTestDocumentOperations(httpserver::Request& req, httpserver::ResponseWriter& w) const;
};

[[nodiscard]] DocumentOperations NewDocumentOperations();

}  // namespace pluvo::http::documents
