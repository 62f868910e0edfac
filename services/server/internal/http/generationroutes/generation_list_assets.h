// GenerationListAssets: the handler group of a project's generation lists, the library
// assets picked for one scope and kind. The service binds the request's account itself.
//
//   GenerationListAssets lists = NewGenerationListAssets(service);
//   project.Get("/generation-list-assets",
//               [lists](auto& req, auto& w) { lists.HandleGenerationListAssets(req, w); });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/generationroutes/task_service.h"

namespace pluvo::http::generationroutes {

class GenerationListAssets {
 public:
  explicit GenerationListAssets(std::shared_ptr<const GenerationListAssetService> service)
      : service_(std::move(service)) {}

  void HandleGenerationListAssets(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleAddGenerationListAssets(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteGenerationListAsset(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const GenerationListAssetService> service_;
};

[[nodiscard]] GenerationListAssets NewGenerationListAssets(
    std::shared_ptr<const GenerationListAssetService> service);

}  // namespace pluvo::http::generationroutes
