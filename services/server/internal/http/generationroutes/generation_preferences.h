// GenerationPreferences: the handler group of a generation conversation's model preferences.
// The path's session id names the scope; the answer never shows the scope id.
//
//   GenerationPreferences prefs = NewGenerationPreferences(service);
//   api.Get("/generation/sessions/:sessionId/preferences",
//           [prefs](auto& req, auto& w) { prefs.HandleGenerationPreferences(req, w); });
#pragma once

#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/generationroutes/task_service.h"

namespace pluvo::http::generationroutes {

class GenerationPreferences {
 public:
  explicit GenerationPreferences(std::shared_ptr<const GenerationPreferenceService> service)
      : service_(std::move(service)) {}

  void HandleGenerationPreferences(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandlePutGenerationPreferences(httpserver::Request& req,
                                      httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const GenerationPreferenceService> service_;
};

[[nodiscard]] GenerationPreferences NewGenerationPreferences(
    std::shared_ptr<const GenerationPreferenceService> service);

}  // namespace pluvo::http::generationroutes
