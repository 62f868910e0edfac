/*
 * Serves reading and patching of one project's configuration over HTTP. Both handlers check the
 * route id, resolve the store for the request's account and pass any store failure to the same
 * record error rule. The PATCH also decodes its body, and does so before it resolves the store, so
 * a malformed body answers 400 without touching the store.
 */
#include "services/server/internal/http/projects/project_configs.h"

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
using service::projects::ProjectConfigPatchInput;

ProjectConfigs::ProjectConfigs(std::shared_ptr<ProjectConfigStore> store)
    : store_(std::move(store)) {}

ProjectConfigs NewProjectConfigs(std::shared_ptr<ProjectConfigStore> store) {
  return ProjectConfigs(std::move(store));
}

void ProjectConfigs::HandleGetProjectConfig(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  // RequiredProjectID has already written the refusal when it returns no id, so a second answer
  // must not be written here.
  if (!id) return;
  std::shared_ptr<ProjectConfigStore> store = RequestStore(req, w, store_);
  if (!store) return;
  Result<service::projects::ProjectConfig> config = store->LoadProjectConfig(req.Context(), *id);
  if (!config.ok()) return WriteProjectRecordError(req, w, config.error());
  response::OK(req, w, *config);
}

void ProjectConfigs::HandlePatchProjectConfig(Request& req, ResponseWriter& w) const {
  std::optional<std::string> id = request::RequiredProjectID(req, w);
  if (!id) return;
  Result<ProjectConfigPatchInput> patch = request::DecodeJSON<ProjectConfigPatchInput>(req);
  if (!patch.ok()) return response::ErrorFromStatus(req, w, 400, patch.error());
  std::shared_ptr<ProjectConfigStore> store = RequestStore(req, w, store_);
  if (!store) return;
  // The decoded patch goes to the store as it is; merging it into the saved configuration is the
  // store's work.
  Result<service::projects::ProjectConfigMutationResult> saved =
      store->SaveProjectConfigPatchInput(req.Context(), *id, *patch);
  if (!saved.ok()) return WriteProjectRecordError(req, w, saved.error());
  response::OK(req, w, *saved);
}

}  // namespace pluvo::http::projects
