#include "services/server/internal/http/response/envelope.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "packages/base/clip.h"
#include "packages/base/context.h"
#include "packages/base/log.h"
#include "packages/httpserver/status_text.h"
#include "services/server/internal/domain/database_failure.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/storage_full.h"

namespace pluvo::http::response {
namespace {

// Whether a 503 tells the client when to ask again: not for a refusal that stands.
enum class RetryAfter { kWhenAway, kNever };

void WriteEnvelope(httpserver::ResponseWriter& w, int status, const Envelope& envelope,
                   RetryAfter retry = RetryAfter::kWhenAway) {
  // An envelope of text, numbers and checked raw JSON always encodes.
  Result<std::string> body = json::MarshalChecked(envelope);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Every refusal for something that is away tells the client when to ask again, unless
  // its writer said so itself; one that stands never passes, and a client obeying a
  // Retry-After on it would ask for ever.
  if (retry == RetryAfter::kNever) {
    w.Header().Del("Retry-After");
  } else if (status == 503 && !w.Header().Has("Retry-After")) {
    w.Header().Set("Retry-After", kUnavailableRetryAfter);
  }
  w.WriteHeader(status);
  w.Write(body.ok() ? *body
                    : std::string(
                          R"({"code":500,"message":"internal error","data":null,"success":false})"))
      .Ignore();
}

}  // namespace

namespace internal {
// The bytes the Envelope record gives a success: params and reason are empty and left out.
void BeginSuccess(json::Writer& out) {
  out.BeginObject();
  out.Key("code");
  out.Int(0);
  out.Key("message");
  out.String(kSuccessMessage);
  out.Key("data");
}

void FinishSuccess(httpserver::Request& req, httpserver::ResponseWriter& w, json::Writer&& out) {
  out.Key("success");
  out.Bool(true);
  out.EndObject();
  Result<json::SplicedText> body = std::move(out).TakeSpliced();
  if (!body.ok()) {
    ErrorWithReason(req, w, 500, "", {}, kEncodeFailedMessage);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  if (body->spliced.empty()) {
    w.Write(body->own).Ignore();
    return;
  }
  // Texts kept elsewhere (a project's encoded documents) go out from where they are, and
  // with them the answer's end: the client need not wait for this answer to be freed. What
  // the client has not taken when the handler is done stays in the answer, which the
  // connection keeps until then, instead of being copied.
  auto held = std::make_shared<json::SplicedText>(std::move(*body));
  const std::vector<std::string_view> pieces = held->Pieces();
  const size_t own = held->own.size();
  w.WriteLastPieces(pieces, {std::move(held), own}).Ignore();
}
}  // namespace internal

void OK(httpserver::Request& req, httpserver::ResponseWriter& w) {
  json::Writer out;
  internal::BeginSuccess(out);
  out.Null();
  internal::FinishSuccess(req, w, std::move(out));
}

namespace {
void WriteErrorEnvelope(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                        std::string_view reason, const Params& params, std::string_view message,
                        RetryAfter retry) {
  // A refusal stays a few KiB whatever its message quoted.
  std::string bounded = ClipForMessage(message, kMaxErrorMessageBytes);
  req.Set(kAPIErrorMessageKey, bounded);
  Envelope envelope;
  envelope.code = status;
  envelope.message = std::move(bounded);
  envelope.params = params;
  envelope.reason = reason;
  envelope.success = false;
  WriteEnvelope(w, status, envelope, retry);
}
}  // namespace

void ErrorWithReason(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                     std::string_view reason, const Params& params, std::string_view message) {
  WriteErrorEnvelope(req, w, status, reason, params, message, RetryAfter::kWhenAway);
}

void StandingRefusal(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                     std::string_view reason, std::string_view message) {
  WriteErrorEnvelope(req, w, status, reason, {}, message, RetryAfter::kNever);
}

bool AnsweredNotFoundFailure(const httpserver::Request& req) {
  const bool* answered = req.ValueAs<bool>(kNotFoundFailureKey);
  return answered != nullptr && *answered;
}

bool IsStandingRefusal(const httpserver::ResponseWriter& w) {
  return w.Status() == 503 && !w.Header().Has("Retry-After");
}

void Error(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
           std::string_view message) {
  ErrorWithReason(req, w, status, "", {}, message);
}

bool AnswerStorageFull(httpserver::Request& req, httpserver::ResponseWriter& w,
                       const pluvo::Error& err) {
  if (!err || !domain::IsStorageFull(err)) return false;
  // A full disk fails every write until space is freed: one line a minute says so.
  static std::atomic<int64_t> last_logged{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = last_logged.load();
  if ((seen == 0 || now - seen >= 60) && last_logged.compare_exchange_strong(seen, now)) {
    Log().Error("disk full", {{"method", req.Method()},
                              {"path", req.RoutePattern()},
                              {"request_id", RequestID(req)},
                              {"error", err}});
  }
  ErrorWithReason(req, w, 507, "", {}, kStorageFullMessage);
  return true;
}

bool AnswerDatabaseFailure(httpserver::Request& req, httpserver::ResponseWriter& w,
                           const pluvo::Error& err) {
  if (!err) return false;
  const bool unavailable = domain::IsDatabaseUnavailable(err);
  if (!unavailable && !domain::IsLostWriteRace(err)) return false;
  Log().Warn(unavailable ? "a request met the database unavailable"
                         : "a request's write lost every race with other writers",
             {{"method", req.Method()},
              {"path", req.RoutePattern()},
              {"request_id", RequestID(req)},
              {"error", err}});
  w.Header().Set("Cache-Control", "no-store");
  if (unavailable) {
    req.Set(kDatabaseFailureKey, err);
    ErrorWithReason(req, w, 503, "", {}, domain::ErrDatabaseUnavailable.Message());
  } else {
    w.Header().Set("Retry-After", "1");
    ErrorWithReason(req, w, 503, "", {}, kDatabaseBusyMessage);
  }
  return true;
}

bool AnswerStopping(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const pluvo::Error& err) {
  // Whoever cancelled it, the client gets the stop's answer: one that has left reads nothing.
  if (!err || !req.ServerStopping() || !Is(err, ErrCanceled())) {
    return false;
  }
  Log().Info("a request's work ended with the server's stop", {{"method", req.Method()},
                                                               {"path", req.RoutePattern()},
                                                               {"request_id", RequestID(req)},
                                                               {"error", err}});
  w.Header().Set("Cache-Control", "no-store");
  ErrorWithReason(req, w, 503, "", {}, kStoppingMessage);
  return true;
}

std::string StoppingEnvelope() {
  Envelope envelope;
  envelope.code = 503;
  envelope.message = std::string(kStoppingMessage);
  Result<std::string> body = json::MarshalChecked(envelope);
  // An envelope of a constant text always encodes.
  return body.ok() ? *body : std::string();
}

void Fail(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
          std::string_view message, const pluvo::Error& err) {
  if (AnswerStorageFull(req, w, err)) return;
  if (AnswerDatabaseFailure(req, w, err)) return;
  if (AnswerStopping(req, w, err)) return;
  if (Is(err, domain::ErrLegacyProjectReadOnly)) {
    ErrorWithReason(req, w, 403, "workspace.project_read_only", {},
                    domain::ErrLegacyProjectReadOnly.Message());
    return;
  }
  if (Is(err, domain::ErrProjectWritesPending)) {
    ErrorWithReason(req, w, 409, "workspace.project_authoring_unavailable", {},
                    domain::ErrProjectWritesPending.Message());
    return;
  }
  // A row the data layer did not find is what the request named, not the server's fault,
  // whatever layer met it: a read that meets a delete, an id another write removed.
  if (status == 500 && domain::IsRecordNotFound(err)) {
    Log().Info("a request named what is not there", {{"method", req.Method()},
                                                     {"path", req.RoutePattern()},
                                                     {"request_id", RequestID(req)},
                                                     {"error", err}});
    req.Set(kNotFoundFailureKey, true);
    ErrorWithReason(req, w, 404, "", {}, kNotFoundMessage);
    return;
  }
  Log().Error("request failed", {{"method", req.Method()},
                                 {"path", req.RoutePattern()},
                                 {"status", status},
                                 {"request_id", RequestID(req)},
                                 {"error", err}});
  // A 503 tells the client to come back, so it says so rather than "internal error".
  if (status == 503 && message == kInternalErrorMessage) message = kUnavailableMessage;
  ErrorWithReason(req, w, status, "", {}, message);
}

void ErrorFromStatus(httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                     const pluvo::Error& err) {
  if (AnswerStorageFull(req, w, err)) return;
  if (AnswerDatabaseFailure(req, w, err)) return;
  if (AnswerStopping(req, w, err)) return;
  if (status == 0) status = 500;
  if (status < 500) {
    Error(req, w, status, err ? err.Message() : std::string(httpserver::StatusText(status)));
    return;
  }
  pluvo::Error cause = err ? err : pluvo::Error(std::string(httpserver::StatusText(status)));
  Fail(req, w, status, kInternalErrorMessage, cause);
}

std::string PublicErrorMessage(int status, const pluvo::Error& err) {
  if (status == 0 || status >= 500) return std::string(kInternalErrorMessage);
  return err ? err.Message() : std::string(httpserver::StatusText(status));
}

std::string RequestID(const httpserver::Request& req) {
  const std::string* id = req.ValueAs<std::string>(kRequestIDKey);
  return id == nullptr ? std::string() : *id;
}

}  // namespace pluvo::http::response
