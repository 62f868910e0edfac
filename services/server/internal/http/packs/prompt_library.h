// PromptLibrary: the handlers of the prompt presets and prompt categories. Every answer
// goes through the shared envelope; the library's error kinds answer 400, 403, 409 or 404
// with their text, anything else 500 "internal error".
//
//   PromptLibrary library = NewPromptLibrary(prompt_library);
//   api.Get("/prompt-presets", [library](auto& req, auto& w) {
//     library.HandleListPrompts(req, w);
//   });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/promptlibrary/library.h"

namespace pluvo::http::packs {

class PromptLibrary {
 public:
  explicit PromptLibrary(std::shared_ptr<const service::promptlibrary::Service> library)
      : library_(std::move(library)) {}

  // GET /prompt-categories?projectId=.
  void HandleListCategories(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /prompt-categories.
  void HandlePostCategory(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /prompt-presets?category=&layer=&type=&projectId=: "layer" stands in for a missing
  // category, "tone" and "scene_style" meaning "extra".
  void HandleListPrompts(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /prompt-presets.
  void HandlePostPrompt(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // GET /prompt-presets/:id and /prompt-presets/:id/use?projectId=: the same answer.
  void HandleGetPrompt(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetPromptForUse(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // PUT /prompt-presets/:id.
  void HandlePutPrompt(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // POST /prompt-presets/:id/reset.
  void HandleResetPrompt(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // DELETE /prompt-presets/:id: {deleted: true}.
  void HandleDeletePrompt(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::promptlibrary::Service> library_;
};

[[nodiscard]] PromptLibrary NewPromptLibrary(
    std::shared_ptr<const service::promptlibrary::Service> library);

}  // namespace pluvo::http::packs
