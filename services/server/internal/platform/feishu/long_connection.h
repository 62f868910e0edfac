// The event long connection of the open platform: the connection address is asked for with
// the app's credentials, then a WebSocket carries Feishu's binary frames (events and card
// presses pushed by the platform, their answers, and the pings that keep it open). It
// reconnects by itself until its context ends.
#pragma once

#include <functional>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"

namespace pluvo::platform::feishu::internal {

struct EventHandlers {
  // An event body of the given event type; an error is answered as a failure so that the
  // platform may deliver the event again.
  std::function<Error(const Context&, const std::string& type, const std::string& body)> event;
  // A card press body; gives the answer JSON.
  std::function<std::string(const Context&, const std::string& body)> card;
  // "connected", "reconnecting" or "disconnected".
  std::function<void(const std::string&)> state;
};

struct EventEndpoint {
  std::string base_url;
  std::string app_id;
  std::string app_secret;
  const httpclient::Client* http = nullptr;
};

// Blocks until ctx ends (no error) or the platform refuses the app (its error).
Error RunEvents(const Context& ctx, const EventEndpoint& endpoint, const EventHandlers& handlers);

}  // namespace pluvo::platform::feishu::internal
