/*
 * Answers both archive routes with the same standing 503 and shared message, so neither handler
 * reads a store or keeps state; the factory returns an empty value that route lambdas can copy.
 */
#include "services/server/internal/http/projects/project_transfers.h"

#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::projects {

ProjectTransfers NewProjectTransfers() { return ProjectTransfers(); }

void ProjectTransfers::Import(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  response::StandingRefusal(req, w, 503, "", kProjectTransferUnavailableMessage);
}

void ProjectTransfers::Export(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  response::StandingRefusal(req, w, 503, "", kProjectTransferUnavailableMessage);
}

}  // namespace pluvo::http::projects
