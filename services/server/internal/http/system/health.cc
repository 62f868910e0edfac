/*
 * Answers a health request with the server's identity and its readiness, as 200 when ready and 503
 * when not. HandleHealth asks the readiness callback, picks the full or the web shape, and hands
 * both to Answer, which builds the reply. The two shapes share a constructor signature and a JSON
 * field list, so one template serves them. Nothing is cached between requests, and a call changes
 * no member of Health.
 */
#include "services/server/internal/http/system/health.h"

#include "packages/base/json.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::system {

namespace {

// The identity's members at the top level, then the readiness.
struct HealthResponse : HealthIdentity {
  bool ready = false;
  std::string status;

  // Both members come from one flag, so they cannot disagree: true gives "ok", false gives
  // "not_ready".
  HealthResponse(const HealthIdentity& identity, bool is_ready)
      : HealthIdentity(identity), ready(is_ready), status(is_ready ? "ok" : "not_ready") {}

  // The order here is the order of the JSON keys: storage through port first, then ready and
  // status.
  static constexpr auto kJsonFields = std::tuple_cat(
      HealthIdentity::kJsonFields, std::make_tuple(json::Field("ready", &HealthResponse::ready),
                                                   json::Field("status", &HealthResponse::status)));
};

// The web target's answer: no storage layout, origin or port.
struct WebHealthResponse {
  std::string runtime_version;
  std::string build_id;
  int64_t protocol_major = 0;
  HealthDatabaseCompatibility database;
  bool ready = false;
  std::string status;

  // Copies named members instead of deriving from HealthIdentity, so a member added there stays
  // out of the web answer until it is listed here too.
  WebHealthResponse(const HealthIdentity& identity, bool is_ready)
      : runtime_version(identity.runtime_version),
        build_id(identity.build_id),
        protocol_major(identity.protocol_major),
        database(identity.database),
        ready(is_ready),
        status(is_ready ? "ok" : "not_ready") {}

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("runtimeVersion", &WebHealthResponse::runtime_version),
                      json::Field("buildId", &WebHealthResponse::build_id),
                      json::Field("protocolMajor", &WebHealthResponse::protocol_major),
                      json::Field("database", &WebHealthResponse::database),
                      json::Field("ready", &WebHealthResponse::ready),
                      json::Field("status", &WebHealthResponse::status));
};

}  // namespace

Health NewHealth(ReadinessFunc readiness, HealthIdentity identity, PublicMessageFunc public_message,
                 bool web_target) {
  return Health(std::move(readiness), std::move(identity), std::move(public_message), web_target);
}

void Health::HandleHealth(httpserver::Request& req, httpserver::ResponseWriter& w) const {
  // Calling an empty std::function throws, so a missing callback counts as ready.
  const Error not_ready = readiness_ ? readiness_() : Error();
  if (web_target_) return Answer<WebHealthResponse>(req, w, not_ready);
  Answer<HealthResponse>(req, w, not_ready);
}

template <typename Described>
void Health::Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const Error& not_ready) const {
  if (!not_ready) {
    response::OK(req, w, Described(identity_, true));
    return;
  }
  // Encoded before anything is written, so a failure can still become a 500.
  Result<std::string> data = json::MarshalChecked(Described(identity_, false));
  if (!data.ok()) {
    response::ErrorWithReason(req, w, 500, "", {}, response::kEncodeFailedMessage);
    return;
  }
  std::string message = public_message_ ? public_message_(not_ready) : std::string();
  // Covers both a missing callback and one that found no public text.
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
  // Headers must be set before WriteHeader sends them with the status.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(503);
  w.Write(*body).Ignore();
}

}  // namespace pluvo::http::system
