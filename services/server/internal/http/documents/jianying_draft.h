// JianyingDraft: POST /workspace/episodes/:documentId/jianying-draft in a project turns the
// ready video clips of the episode's saved timeline into a JianYing editor draft below the
// configured drafts root and answers where it went, how long it is and how many clips were
// left out.
//
//   JianyingDraft drafts = NewJianyingDraft(service);
//   project.Post("/workspace/episodes/:documentId/jianying-draft", [drafts](auto& req, auto& w) {
//     drafts.HandleExportEpisodeJianyingDraft(req, w);
//   });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/draftexport/service.h"

namespace pluvo::http::documents {

class JianyingDraft {
 public:
  explicit JianyingDraft(std::shared_ptr<const service::draftexport::Service> service);

  // The optional body {draftName, draftsRoot, replaceExisting, copyMedia}; unknown keys
  // are refused.
  void HandleExportEpisodeJianyingDraft(httpserver::Request& req,
                                        httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::draftexport::Service> service_;
};

[[nodiscard]] JianyingDraft NewJianyingDraft(
    std::shared_ptr<const service::draftexport::Service> service);

}  // namespace pluvo::http::documents
