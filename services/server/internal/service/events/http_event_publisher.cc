/*
 * Sends one agent event as an authenticated JSON POST and decides from each outcome whether to
 * stop, log or try again. The factory cleans its inputs before it builds a publisher. PublishEvent
 * only adds a deadline and hands over to PublishEventContext, which encodes the event once and
 * sends the same request on each attempt.
 */
#include "services/server/internal/service/events/http_event_publisher.h"

#include "packages/base/log.h"
#include "packages/base/strings.h"

namespace pluvo::service::events {

HTTPEventPublisher::HTTPEventPublisher(std::string base_url, std::string token)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      client_({.timeout = kRequestTimeout}) {}

std::unique_ptr<HTTPEventPublisher> NewHTTPEventPublisher(std::string_view base_url,
                                                          std::string_view token) {
  std::string_view url = strings::TrimRight(strings::TrimSpace(base_url), "/");
  std::string_view secret = strings::TrimSpace(token);
  if (url.empty() || secret.empty()) return nullptr;
  return std::make_unique<HTTPEventPublisher>(std::string(url), std::string(secret));
}

void HTTPEventPublisher::PublishEvent(const AgentEvent& event) const {
  // One deadline covers the attempts and the pauses between them together.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPublishDeadline);
  PublishEventContext(ctx, event);
  cancel();
}

void HTTPEventPublisher::PublishEventContext(const Context& ctx, const AgentEvent& event) const {
  Result<std::string> body = json::MarshalChecked(event);
  if (!body.ok()) {
    Log().Warn("internal event publish encode failed",
               {{"type", event.type}, {"error", body.error()}});
    return;
  }
  const int attempts = IsGuaranteedAgentEventPayload(event) ? kGuaranteedAttempts : 1;
  httpclient::Request request{
      .method = "POST",
      .url = base_url_ + std::string(kInternalEventsPath),
      .body = std::move(body).value(),
      // The answer is read and thrown away, so it needs no cap beyond the time limit.
      .max_response_bytes = 0,
  };
  request.headers.Set("Authorization", "Bearer " + token_);
  request.headers.Set("Content-Type", "application/json");
  const httpclient::StreamHandler discard{.on_chunk = [](std::string_view) { return Error(); }};

  // The context is checked before the first attempt too, so one that has already ended sends
  // nothing.
  for (int attempt = 1; attempt <= attempts && !ctx.Done(); ++attempt) {
    Result<httpclient::Response> response = client_.Stream(ctx, request, discard);
    const bool last = attempt == attempts;
    if (!response.ok()) {
      if (Is(response.error(), httpclient::ErrInvalidRequest())) {
        Log().Warn("internal event publish request creation failed",
                   {{"type", event.type}, {"error", response.error()}});
        return;
      }
      if (last) {
        Log().Warn("internal event publish request failed",
                   {{"type", event.type}, {"attempts", attempts}, {"error", response.error()}});
        return;
      }
    } else {
      const int status = response->status;
      if (status >= 200 && status <= 299) return;
      // With 2xx handled above, everything else below 500 stops here, so a 302 is as final as a
      // 401 even for a guaranteed event.
      if (status < 500) {
        // The server understood and refused: asking again would get the same answer.
        Log().Warn("internal event publish rejected", {{"type", event.type}, {"status", status}});
        return;
      }
      if (last) {
        Log().Warn("internal event publish rejected",
                   {{"type", event.type}, {"attempts", attempts}, {"status", status}});
        return;
      }
    }
    // Reached only when another attempt remains, because the last one returns above. A true result
    // ends the publish without a log line.
    if (SleepFor(ctx, kRetryDelay)) return;
  }
}

}  // namespace pluvo::service::events
