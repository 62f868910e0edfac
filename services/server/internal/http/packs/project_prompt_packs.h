// ProjectPromptPacks: the handlers of a project's prompt-pack settings; both answer the
// project's resolved pack scope.
//
//   ProjectPromptPacks packs = NewProjectPromptPacks(settings);
//   project.Put("/prompt-packs", [packs](auto& req, auto& w) { packs.HandlePut(req, w); });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/projectpacksettings/settings.h"

namespace pluvo::http::packs {

class ProjectPromptPacks {
 public:
  explicit ProjectPromptPacks(std::shared_ptr<const service::projectpacksettings::Service> store)
      : store_(std::move(store)) {}

  // GET /projects/:projectId/prompt-packs.
  void HandleGet(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PUT /projects/:projectId/prompt-packs with {mode, enabledPackIds}: an invalid selection
  // answers 400 with its text; a read-only project 403.
  void HandlePut(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::projectpacksettings::Service> store_;
};

[[nodiscard]] ProjectPromptPacks NewProjectPromptPacks(
    std::shared_ptr<const service::projectpacksettings::Service> store);

}  // namespace pluvo::http::packs
