/*
 * Serves reading and saving of one project's brief over HTTP. Each handler is a chain of steps
 * that answers and returns at the first failure: the route id, for a PUT the JSON body, the store
 * bound to the request, then the store call itself. A PUT splits its decoded patch into values and
 * a mask, and the brief the store hands back is what gets published and answered.
 */
#include "services/server/internal/http/projects/project_briefs.h"

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/http/projects/project_errors.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::projects {

using httpserver::Request;
using httpserver::ResponseWriter;
using service::projects::ProjectBrief;
using service::projects::ProjectBriefPatch;
using service::projects::ProjectBriefUpdateMask;

ProjectBriefs::ProjectBriefs(std::shared_ptr<ProjectBriefStore> store,
                             ProjectBriefPublisher publish)
    : store_(std::move(store)), publish_(std::move(publish)) {}

ProjectBriefs NewProjectBriefs(std::shared_ptr<ProjectBriefStore> store,
                               ProjectBriefPublisher publish) {
  return ProjectBriefs(std::move(store), std::move(publish));
}

void ProjectBriefs::HandleGetProjectBrief(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  std::shared_ptr<ProjectBriefStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<ProjectBrief> brief = store->LoadProjectBrief(req.Context(), *id);
  // A failed load skips the not-found and too-large rules that the PUT applies through
  // WriteProjectRecordError.
  if (!brief.ok()) return WriteProjectInternalError(req, w, brief.error());
  response::OK(req, w, *brief);
}

void ProjectBriefs::HandlePutProjectBrief(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<ProjectBriefPatch> patch = request::DecodeJSON<ProjectBriefPatch>(req);
  if (!patch.ok()) return response::ErrorFromStatus(req, w, 400, patch.error());
  std::shared_ptr<ProjectBriefStore> store = RequestStore(req, w, store_);
  if (!store) return;
  auto [values, mask] = service::projects::ProjectBriefPatchToUpdate(*patch);
  Result<ProjectBrief> saved = store->SaveProjectBrief(req.Context(), *id, values, mask);
  if (!saved.ok()) return WriteProjectRecordError(req, w, saved.error());
  // A body of {} yields an empty mask: the save still runs but nothing is announced, while
  // {"tone":""} is announced. The callback is tested first because calling an empty std::function
  // throws.
  if (!mask.Empty() && publish_) publish_(*id, *saved);
  response::OK(req, w, *saved);
}

}  // namespace pluvo::http::projects
