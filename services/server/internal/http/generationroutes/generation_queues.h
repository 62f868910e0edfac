// GenerationQueues and GenerationQueueSettings: the handler groups of the generation queue
// view (a debug route) and of the queue concurrency settings. Both answers are snapshots and
// are never cached. The limits are shared by every account, so a signed-in web account may
// read them but not change them.
//
//   GenerationQueueSettings settings = NewGenerationQueueSettings(service);
//   api.Put("/settings/generation/queues",
//           [settings](auto& req, auto& w) { settings.HandleUpdate(req, w); });
#pragma once

#include <cstddef>
#include <memory>

#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/http/generationroutes/task_service.h"

namespace pluvo::http::generationroutes {

inline constexpr size_t kQueueSettingsBodyLimit = 65536;
inline constexpr std::string_view kInvalidQueueSettingsMessage = "invalid queue settings request";

class GenerationQueues {
 public:
  explicit GenerationQueues(std::shared_ptr<const GenerationQueueReader> reader)
      : reader_(std::move(reader)) {}
  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const GenerationQueueReader> reader_;
};

class GenerationQueueSettings {
 public:
  explicit GenerationQueueSettings(std::shared_ptr<const GenerationQueueSettingsService> service)
      : service_(std::move(service)) {}
  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleUpdate(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const GenerationQueueSettingsService> service_;
};

[[nodiscard]] GenerationQueues NewGenerationQueues(
    std::shared_ptr<const GenerationQueueReader> reader);
[[nodiscard]] GenerationQueueSettings NewGenerationQueueSettings(
    std::shared_ptr<const GenerationQueueSettingsService> service);

}  // namespace pluvo::http::generationroutes
