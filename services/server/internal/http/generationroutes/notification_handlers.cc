// The notification feed: its list, read marks and event stream, account-wide and per project.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/httpserver/event_stream.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/generationroutes/handler_support.h"
#include "services/server/internal/http/generationroutes/sse_frames.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::generationroutes {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generationrecords;

struct OKAnswer {
  bool ok = true;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ok", &OKAnswer::ok));
};

// The account is still signed in: a verifier exists and accepts the request's context.
bool AccountStillValid(const Context& ctx) {
  const domain::AccountVerifier* verify = domain::AccountVerifierFrom(ctx);
  return verify != nullptr && !(*verify)(ctx);
}

bool Delivered(std::string_view filter, const dg::GenerationNotificationEvent& event) {
  // Events without a project reach every stream.
  return filter.empty() || event.project_id.empty() || event.project_id == filter;
}

}  // namespace

void GenerationTasks::HandleGenerationNotifications(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  Result<dg::GenerationNotificationsResponse> listed =
      service->ListGenerationNotifications(req.Context(), request::OptionalProjectID(req));
  if (!listed.ok()) return internal::AnswerInternal(req, w, listed.error());
  response::OK(req, w, *listed);
}

void GenerationTasks::HandleMarkAllGenerationNotificationsRead(Request& req,
                                                               ResponseWriter& w) const {
  auto service = ForRequest(req);
  if (Error err = service->MarkAllGenerationNotificationsRead(req.Context(),
                                                              request::OptionalProjectID(req))) {
    return internal::AnswerInternal(req, w, err);
  }
  response::OK(req, w, OKAnswer{});
}

void GenerationTasks::HandleMarkGenerationNotificationRead(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  std::optional<std::string> id =
      request::RequiredPathParam(req, w, "notificationId", "notificationId");
  if (!id) return;
  auto marked = service->MarkGenerationNotificationRead(req.Context(), *id);
  if (!marked.ok()) return internal::AnswerInternal(req, w, marked.error());
  if (!marked->second) return response::Error(req, w, 404, "generation notification not found");
  response::OK(req, w, marked->first);
}

void GenerationTasks::HandleGenerationNotificationEvents(Request& req, ResponseWriter& w) const {
  auto service = ForRequest(req);
  const std::string filter = request::OptionalProjectID(req);
  const Context& ctx = req.Context();
  // A signed-in account keeps its stream only while the account stays valid; without a
  // verifier the stream would outlive a sign-out, so it is refused.
  const bool with_account = !domain::AccountID(ctx).empty();
  if ((account_required_ && !with_account) || (with_account && !AccountStillValid(ctx))) {
    return response::Fail(req, w, 401, kAuthenticationRequiredMessage,
                          Error(std::string(kAuthenticationRequiredMessage)));
  }
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);

  service::generation::tasks::NotificationSubscription subscription =
      service->SubscribeGenerationNotifications();
  std::weak_ptr<service::generation::tasks::NotificationEventQueue> weak_queue =
      subscription.events;
  // The stream outlives this handler: it is written from the event loop, which takes what
  // the broker queued each time the queue wakes it. Its end (the client leaving, or the
  // account signed out) ends the subscription.
  httpserver::AsyncEventStreamOptions options{
      .keep_alive = heartbeat_interval_,
      .keep_alive_frame = std::string(kNotificationPingFrame),
      // What queued meanwhile goes out in one send, each event in the frame (and chunk) it
      // would have had alone; the frame's bytes are shared with every other stream.
      .pull =
          [weak_queue, filter](httpserver::AsyncEventStream& stream) {
            std::shared_ptr<service::generation::tasks::NotificationEventQueue> queue =
                weak_queue.lock();
            if (!queue) return;
            for (const auto& delivery : queue->TakeAll()) {
              if (!Delivered(filter, delivery->event())) continue;
              Result<std::shared_ptr<const std::string>> frame =
                  delivery->Encoded(&GenerationNotificationFrame);
              if (frame.ok()) (void)stream.SendFrame(*frame);
            }
          },
      .on_close =
          [unsubscribe = subscription.unsubscribe, weak_queue] {
            if (auto queue = weak_queue.lock()) queue->SetWakeup(nullptr);
            if (unsubscribe) unsubscribe();
          },
  };
  if (with_account) {
    options.check_interval = verification_interval_;
    options.check = [account_ctx = WithoutCancel(ctx)] { return AccountStillValid(account_ctx); };
  }
  Result<std::shared_ptr<httpserver::AsyncEventStream>> opened =
      httpserver::AsyncEventStream::Open(req, w, std::move(options));
  if (!opened.ok()) {
    if (subscription.unsubscribe) subscription.unsubscribe();
    return;
  }
  std::shared_ptr<httpserver::AsyncEventStream> stream = std::move(*opened);

  // Write failures are dropped: the stream ends only when the client leaves.
  if (Result<std::string> connected =
          GenerationNotificationFrame(service->GenerationNotificationConnectedEvent(filter));
      connected.ok()) {
    (void)stream->SendFrame(std::make_shared<const std::string>(std::move(*connected)));
  }
  if (!subscription.events) {  // already closed
    stream->Close();
    return;
  }
  // The stream pulls once when it starts: what arrived before is not lost.
  subscription.events->SetWakeup([weak_stream = std::weak_ptr(stream)] {
    if (auto stream = weak_stream.lock()) stream->Wake();
  });
}

void GenerationTasks::HandleProjectGenerationNotifications(Request& req, ResponseWriter& w) const {
  HandleGenerationNotifications(req, w);
}

void GenerationTasks::HandleMarkAllProjectGenerationNotificationsRead(Request& req,
                                                                      ResponseWriter& w) const {
  HandleMarkAllGenerationNotificationsRead(req, w);
}

void GenerationTasks::HandleProjectGenerationNotificationEvents(Request& req,
                                                                ResponseWriter& w) const {
  HandleGenerationNotificationEvents(req, w);
}

}  // namespace pluvo::http::generationroutes
