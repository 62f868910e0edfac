// The notification feed: its list, read marks and event stream, account-wide and per project.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/http/generation/generation_tasks.h"
#include "services/server/internal/http/generation/handler_support.h"
#include "services/server/internal/http/generation/sse_frames.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::generation {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

namespace dg = domain::generation;
using Clock = std::chrono::steady_clock;

// The fixed answer {"ok":true} for marking everything read, where there is no single record to
// send back.
struct OKAnswer {
  bool ok = true;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("ok", &OKAnswer::ok));
};

// The account is still signed in: a verifier exists and accepts the request's context.
bool AccountStillValid(const Context& ctx) {
  // The verifier returns an Error that tests true when the account is refused, hence the negation.
  // A missing verifier counts as not valid rather than as nothing to check.
  const domain::AccountVerifier* verify = domain::AccountVerifierFrom(ctx);
  return verify != nullptr && !(*verify)(ctx);
}

// With the filter "p1", events of "p1" and events without a project pass and those of "p2" are
// dropped. An empty filter passes everything.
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
  // Two outcomes are nested here: the Result fails when the service does, while the bool in the
  // pair is false when there is no such notification, which answers 404. The record is used only
  // after both checks.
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
  // A request without an account passes only where none is required; one with an account needs a
  // verifier that accepts it. This must come before WriteHeader(200), after which the status can
  // no longer become 401.
  if ((account_required_ && !with_account) || (with_account && !AccountStillValid(ctx))) {
    return response::Fail(req, w, 401, kAuthenticationRequiredMessage,
                          Error(std::string(kAuthenticationRequiredMessage)));
  }
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);

  // Subscribes before the connected event is written. An event published as soon as the client
  // sees that first frame is then already caught by the subscription.
  service::generation::tasks::NotificationSubscription subscription =
      service->SubscribeGenerationNotifications();
  // Ends the subscription on every way out of the handler. It refers to the function inside
  // subscription, so it has to be declared after it in order to be destroyed first.
  struct Unsubscribe {
    std::function<void()>& fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribe{subscription.unsubscribe};

  // Write failures are dropped: the stream ends only when the client leaves.
  (void)WriteGenerationNotificationSSE(w, service->GenerationNotificationConnectedEvent(filter));
  (void)w.Flush();
  if (!subscription.events) return;  // already closed

  // Two deadlines drive an idle stream. Without an account next_check is the largest time point,
  // so the wait below always ends for the ping and the account check never falls due.
  Clock::time_point next_ping = Clock::now() + heartbeat_interval_;
  Clock::time_point next_check =
      with_account ? Clock::now() + verification_interval_ : Clock::time_point::max();
  while (!ctx.Done()) {
    Result<std::vector<service::generation::tasks::NotificationDeliveryPtr>> batch =
        subscription.events->ReceiveAll(ctx, std::min(next_ping, next_check));
    // The request may have ended during the wait, so this is looked at again before anything is
    // written.
    if (ctx.Done() || !batch.ok()) return;
    // What queued while this stream was writing goes out in one send, each event in the
    // frame (and chunk) it would have had alone; the frame's bytes are shared with every
    // other stream.
    bool delivered = false;
    bool written = false;
    for (const auto& delivery : *batch) {
      // Events of other projects wake the loop without setting delivered. The deadlines below are
      // then still looked at, so a stream whose filter drops everything keeps its pings.
      if (!Delivered(filter, delivery->event())) continue;
      delivered = true;
      // An event that can't be encoded is skipped and the rest of the batch still goes out.
      Result<std::shared_ptr<const std::string>> frame =
          delivery->Encoded(&GenerationNotificationFrame);
      if (frame.ok() && !w.Write(**frame)) written = true;
    }
    if (delivered) {
      // A delivered event shows that the stream is alive, so the next ping moves back. With a
      // heartbeat of 40 ms, an event at 30 ms moves the ping from 40 to 70 ms.
      next_ping = Clock::now() + heartbeat_interval_;
      if (written) (void)w.Flush();
      continue;
    }
    const Clock::time_point now = Clock::now();
    // The account is checked before the ping, so a stream whose account has become invalid ends
    // without another frame. The next check counts from now rather than from the old deadline, so
    // a late wake-up causes one check and not several in a row.
    if (now >= next_check) {
      if (!AccountStillValid(ctx)) return;
      next_check = now + verification_interval_;
    }
    if (now >= next_ping) {
      if (!w.Write(kNotificationPingFrame)) (void)w.Flush();
      next_ping = now + heartbeat_interval_;
    }
  }
}

// The project routes need no code of their own: OptionalProjectID also finds the project in the
// path, where it wins over a projectId in the query. The same holds for the two handlers below.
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

}  // namespace pluvo::http::generation
