/*
 * Puts the draft export on the project group's POST route. The lambda captures its own copy of the
 * handler, so the route stays valid after the argument passed by reference is gone.
 */
#include "services/server/internal/http/documents/jianying_draft_routes.h"

namespace pluvo::http::documents {

using httpserver::Request;
using httpserver::ResponseWriter;

void RegisterJianyingDraftRoutes(routes::APIGroups& groups, const JianyingDraft& drafts) {
  groups.project.Post("/workspace/episodes/:documentId/jianying-draft",
                      [drafts](Request& req, ResponseWriter& w) {
                        drafts.HandleExportEpisodeJianyingDraft(req, w);
                      });
}

routes::FeatureRoutes JianyingDraftRoutes(JianyingDraft drafts) {
  return routes::BindRoutes(&RegisterJianyingDraftRoutes, std::move(drafts));
}

}  // namespace pluvo::http::documents
