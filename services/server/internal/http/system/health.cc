#include "services/server/internal/http/system/health.h"

#include "packages/base/json.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::system {

namespace {

// The identity's members at the top level, then the readiness.
struct HealthResponse : HealthIdentity {
  bool ready = false;
  std::string status;

  static constexpr auto kJsonFields = std::tuple_cat(
      HealthIdentity::kJsonFields, std::make_tuple(json::Field("ready", &HealthResponse::ready),
                                                   json::Field("status", &HealthResponse::status)));
};

HealthResponse Describe(const HealthIdentity& identity, bool ready) {
  return HealthResponse{identity, ready, ready ? "ok" : "not_ready"};
}

}  // namespace

Health NewHealth(ReadinessFunc readiness, HealthIdentity identity,
                 PublicMessageFunc public_message) {
  return Health(std::move(readiness), std::move(identity), std::move(public_message));
}

void Health::HandleHealth(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  Error not_ready = readiness_ ? readiness_() : Error();
  if (!not_ready) {
    response::OK(req, w, Describe(identity_, true));
    return;
  }
  Result<std::string> data = json::MarshalChecked(Describe(identity_, false));
  if (!data.ok()) {
    response::ErrorWithReason(req, w, 500, "", {}, response::kEncodeFailedMessage);
    return;
  }
  std::string message = public_message_ ? public_message_(not_ready) : std::string();
  if (message.empty()) message = std::string(kNotReadyMessage);

  // The error envelope, but carrying the health object as its data.
  req.Set(response::kAPIErrorMessageKey, message);
  response::Envelope envelope;
  envelope.code = 503;
  envelope.message = message;
  envelope.data = json::Raw(std::move(data).value());
  envelope.success = false;
  Result<std::string> body = json::MarshalChecked(envelope);
  if (!body.ok()) {
    response::ErrorWithReason(req, w, 500, "", {}, response::kEncodeFailedMessage);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(503);
  w.Write(*body).Ignore();
}

}  // namespace pluvo::http::system
