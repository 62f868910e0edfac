// ProjectTransfers: project archive import and export, closed in this edition while
// documents are read-only. Both answer 503 without reading the request.
//
//   ProjectTransfers transfers = NewProjectTransfers();
//   api.Post("/projects/import", [transfers](auto& req, auto& w) { transfers.Import(req, w); });
#pragma once

#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::projects {

inline constexpr std::string_view kProjectTransferUnavailableMessage =
    "文档只读期间暂不支持项目归档导入导出";

class ProjectTransfers {
 public:
  // POST /projects/import.
  void Import(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /projects/:projectId/export.
  void Export(httpserver::Request& req, httpserver::ResponseWriter& w) const;
};

[[nodiscard]] ProjectTransfers NewProjectTransfers();

}  // namespace pluvo::http::projects
