// ProjectBriefs: the handlers of a project's brief. A PUT takes the keys present in its
// body (a key given as "" clears its field, an absent key keeps it), saves them and, when
// any key was present, announces the saved brief through the publish callback before
// answering; agents learn of the change that way.
//
//   ProjectBriefs briefs = NewProjectBriefs(store, [&facade](std::string_view id,
//                                                            const service::projects::ProjectBrief&
//                                                            b) {
//     facade.PublishProjectBriefUpdated(id, b);
//   });
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/projects/stores.h"

namespace pluvo::http::projects {

// Called with the cleaned project id and the brief as saved.
using ProjectBriefPublisher =
    std::function<void(std::string_view project_id, const service::projects::ProjectBrief& brief)>;

class ProjectBriefs {
 public:
  // publish may be empty: nothing is announced then.
  ProjectBriefs(std::shared_ptr<ProjectBriefStore> store, ProjectBriefPublisher publish);

  // GET /projects/:projectId/brief: the ProjectBrief (empty when none was saved).
  void HandleGetProjectBrief(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PUT /projects/:projectId/brief with any of medium, genre, pacing, audience, tone,
  // references and notes: the saved ProjectBrief.
  void HandlePutProjectBrief(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<ProjectBriefStore> store_;
  ProjectBriefPublisher publish_;
};

[[nodiscard]] ProjectBriefs NewProjectBriefs(std::shared_ptr<ProjectBriefStore> store,
                                             ProjectBriefPublisher publish);

}  // namespace pluvo::http::projects
