// The model connection handlers of the Settings group and the coding agent's account bridge.
#include "services/server/internal/http/settings/model_connections.h"

#include <string>
#include <tuple>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_value.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/http/request/decode.h"
#include "services/server/internal/http/request/params.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/settings/settings.h"

namespace pluvo::http::settings {
namespace {

namespace models = service::providerconnection::models;

// The body {"apiKey": "..."} of the profile key request. The value is handed to the service as
// decoded; no length or content check is made in this layer.
struct ModelConnectionAPIKeyRequest {
  std::string api_key;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("apiKey", &ModelConnectionAPIKeyRequest::api_key));
};

// The inner object of a bridge failure. The type has a default, so callers fill in the message
// alone.
struct BridgeErrorDetail {
  std::string message;
  std::string type = "pi_bridge_error";
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("message", &BridgeErrorDetail::message),
                      json::Field("type", &BridgeErrorDetail::type));
};

// Gives the nesting pi expects: {"error":{"message":"...","type":"pi_bridge_error"}}.
struct BridgeError {
  BridgeErrorDetail error;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("error", &BridgeError::error));
};

// pi's model client reads this form, never the envelope.
void WriteQuorvelBridgeError(httpserver::ResponseWriter& w, int status, const Error& err) {
  // The text is chosen from the status and the error together, not copied from the error: a
  // missing account answered with 502 reads "internal error".
  BridgeError body{.error = {.message = response::PublicErrorMessage(status, err)}};
  // Headers have to be set before WriteHeader, which fixes the head of the answer.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(json::Marshal(body)).Ignore();
}

// Shared last step of the four settings handlers: takes the service's result and writes either the
// settings or the error. Nothing is written until both the call and the encoding have succeeded,
// so a failed encoding can still get a proper error status.
void AnswerSettings(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const Result<SettingsModelConnection::ModelConnectionSettings>& got) {
  if (!got.ok()) return WriteSettingsError(req, w, got.error());
  Result<std::string> encoded = models::SettingsResponseJSON(*got);
  if (!encoded.ok()) return WriteSettingsError(req, w, encoded.error());
  // The settings are already JSON text here; Raw puts them into the envelope as they are, where a
  // plain string would be quoted.
  response::OK(req, w, json::Raw(*std::move(encoded)));
}

}  // namespace

// Returns true when the service is present. On false the error answer has already been written, so
// the caller must return at once and write nothing more.
bool Settings::ModelConnectionsReady(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
  if (model_connections_) return true;
  WriteSettingsError(req, w, models::ErrStoreUnavailable);
  return false;
}

void Settings::HandleModelConnectionSettings(httpserver::Request& req,
                                             httpserver::ResponseWriter& w) const {
  if (!ModelConnectionsReady(req, w)) return;
  AnswerSettings(req, w, model_connections_->GetSettings(req.Context()));
}

void Settings::HandlePutModelConnectionSettings(httpserver::Request& req,
                                                httpserver::ResponseWriter& w) const {
  // Tested before decoding, so with no service the answer is the store error whatever the body
  // holds.
  if (!ModelConnectionsReady(req, w)) return;
  Result<models::SettingsMutation> body = request::DecodeJSON<models::SettingsMutation>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  AnswerSettings(req, w, model_connections_->SaveSettings(req.Context(), *body));
}

void Settings::HandlePutModelConnectionProfileAPIKey(httpserver::Request& req,
                                                     httpserver::ResponseWriter& w) const {
  if (!ModelConnectionsReady(req, w)) return;
  Result<ModelConnectionAPIKeyRequest> body =
      request::DecodeJSON<ModelConnectionAPIKeyRequest>(req);
  if (!body.ok()) return response::ErrorFromStatus(req, w, 400, body.error());
  AnswerSettings(
      req, w,
      model_connections_->SetProfileAPIKey(req.Context(), req.Param("profileId"), body->api_key));
}

void Settings::HandleDeleteModelConnectionProfileAPIKey(httpserver::Request& req,
                                                        httpserver::ResponseWriter& w) const {
  if (!ModelConnectionsReady(req, w)) return;
  // No body is decoded: the profile id in the path is all the request carries. The settings after
  // the change are the answer, as with setting a key.
  AnswerSettings(req, w,
                 model_connections_->ClearProfileAPIKey(req.Context(), req.Param("profileId")));
}

// Decodes a small request, asks the service for the models and sorts a failure into three answers:
// missing fields, an unusable key, or a fetch that failed. Each carries the service's reason code,
// so a client can tell them apart without reading the message.
void Settings::HandleDiscoverModelConnectionModels(httpserver::Request& req,
                                                   httpserver::ResponseWriter& w) const {
  if (!ModelConnectionsReady(req, w)) return;
  // Must come before the decode below, which reads the body. A body of 32769 bytes is one over the
  // limit and ends in the 400 that follows.
  req.SetBodyLimit(kMaxModelDiscoveryBodyBytes);
  Result<models::ModelDiscoveryRequest> body =
      request::DecodeCompleteJSON<models::ModelDiscoveryRequest>(req);
  if (!body.ok()) return response::Error(req, w, 400, "Invalid model discovery request");
  Result<std::vector<models::DiscoveredModel>> found =
      model_connections_->DiscoverModels(req.Context(), *body);
  if (!found.ok()) {
    // Only a ModelDiscoveryError carries a reason; any other error falls through to the common
    // settings error answer below.
    if (const auto* failed = As<models::ModelDiscoveryError>(found.error())) {
      // Nothing was fetched: the answer says what the request lacks.
      if (!failed->missing_fields.empty()) {
        // With both fields absent this gives "baseURL, protocol", used as the params value and at
        // the end of the message.
        const std::string fields = strings::JoinStrings(failed->missing_fields, ", ");
        return response::ErrorWithReason(req, w, 400, failed->reason, {{"fields", fields}},
                                         "Missing required fields: " + fields);
      }
      if (failed->reason == "profile_model_discovery_invalid_api_key") {
        return response::ErrorWithReason(req, w, 400, failed->reason, {},
                                         "The API key is too long or holds control characters");
      }
      // The endpoint's own failures are the gateway kind; the rest are the request's.
      const bool upstream = failed->reason == "profile_model_discovery_request_failed" ||
                            failed->reason == "profile_model_discovery_invalid_response" ||
                            failed->reason == "profile_model_discovery_unreachable";
      // For example, an unreachable endpoint answers 502, while an endpoint with an unsupported
      // scheme answers 400; the message is the same for both.
      return response::ErrorWithReason(req, w, upstream ? 502 : 400, failed->reason, {},
                                       "Could not fetch models");
    }
    return WriteSettingsError(req, w, found.error());
  }
  response::OK(req, w, models::ModelDiscoveryResult{.models = *std::move(found)});
}

namespace {

// The bridged request, its body here whole, sent on to the account's gateway.
void ForwardQuorvelBridge(SettingsModelConnection& connections, httpserver::Request& req,
                          httpserver::ResponseWriter& w, std::string_view body) {
  std::string path = req.Param("path");
  if (const std::any* web = req.Value(kWebModelPathKey)) {
    // The pointer form of any_cast gives null on another type instead of throwing. A value of the
    // wrong type then yields an empty path; it does not fall back to the route's own parameter.
    const std::string* text = std::any_cast<std::string>(web);
    path = text ? *text : "";
  }
  // The query is appended in its raw form, so escapes are not decoded and encoded again. Without a
  // query no bare "?" is added.
  if (std::string query = req.RawQuery(); !query.empty()) path += "?" + query;
  Context ctx = req.Context();
  const std::string run_id = req.Header().Get("X-Quorvel-Run-Id");
  // The run id is used only when it has 1 to 200 bytes and the context names no account yet.
  // Otherwise it is ignored and the request still goes on, just without the agent run attached.
  if (!run_id.empty() && run_id.size() <= 200 && domain::AccountID(ctx).empty()) {
    ctx = domain::WithAccountAgentRun(ctx, {.session_id = "", .run_id = run_id});
  }
  httpclient::Headers header;
  for (const auto& [name, value] : req.Header().Fields()) header.Add(name, value);
  // The answer goes to pi as the gateway sends it, so a streamed model answer arrives
  // piece by piece: the head first, then each piece of the body at once.
  httpclient::StreamHandler answer{
      .on_head = [&w](const httpclient::Response& head) -> Error {
        // Only these two headers are copied from the gateway's answer; the rest stop here. An
        // absent one is left unset instead of being sent empty.
        for (std::string_view name : {"Content-Type", "Cache-Control"}) {
          std::string value = head.headers.Get(name);
          if (!value.empty()) w.Header().Set(name, value);
        }
        // From this point the status is on its way to pi, so a later failure can no longer become
        // an error body.
        w.WriteHeader(head.status);
        return w.Flush();
      },
      .on_chunk = [&w](std::string_view chunk) -> Error {
        // A failed write returns its error to the streaming call without trying the flush.
        if (Error err = w.Write(chunk)) return err;
        return w.Flush();
      }};
  Result<httpclient::Response> upstream =
      connections.OpenQuorvelRequest(ctx, req.Method(), path, body, header, answer);
  // On success the head and body have already gone out through the callbacks, so there is nothing
  // left to write.
  if (upstream.ok()) return;
  const Error& err = upstream.error();
  if (w.Committed()) {
    // The status is already sent: the answer just ends, and the log keeps why.
    req.Set(response::kAPIErrorMessageKey, err.Message());
    return;
  }
  // The bridge answers in its own body; only the status comes from the table.
  static const response::ErrorTable bridge_errors(
      {
          {models::ErrBridgeUnauthorized, {.status = 401}},
          {{models::ErrInvalidSettings, models::ErrNotConfigured}, {.status = 400}},
      },
      {.status = 502});
  // An unauthorized bridge gives 401, invalid or unconfigured settings 400, and any other failure
  // before the answer began, such as a gateway that cannot be reached, 502.
  WriteQuorvelBridgeError(w, bridge_errors.Status(err), err);
}

}  // namespace

// Works in a fixed order: service present, token accepted, body limit set, body received, request
// forwarded. Each early exit uses the bridge's error body, since pi cannot read the envelope.
void Settings::HandlePiQuorvelBridge(httpserver::Request& req,
                                     httpserver::ResponseWriter& w) const {
  if (!model_connections_) {
    return WriteQuorvelBridgeError(w, 502, models::ErrAccountUnavailable);
  }
  // The route is exempt from the sidecar token: its own token is checked before any of
  // the body is read, so a caller without it holds none of the body budget.
  {
    // Only the Authorization header is given to the check. The block ends the life of this header
    // set before the body is received.
    httpclient::Headers header;
    header.Add("Authorization", req.Header().Get("Authorization"));
    if (Error err = model_connections_->AuthorizeQuorvelBridge(req.Context(), header)) {
      return WriteQuorvelBridgeError(w, 401, err);
    }
  }
  // 33554432 bytes, or 32 MiB. It has to be set before receiving starts, and only after the token
  // check has passed.
  req.SetBodyLimit(kMaxBridgeBodyBytes);
  // Now that the caller is known, the body is gathered without a thread waiting for it.
  req.ReceiveWholeBody(w, [connections = model_connections_](const Error&, httpserver::Request& req,
                                                             httpserver::ResponseWriter& w) {
    // The callback leaves its own Error argument unnamed and learns the outcome from Body(), whose
    // failure becomes a 400. It captures the connections and not this, as it may run after the
    // handler has returned.
    Result<std::string_view> body = req.Body();
    if (!body.ok()) {
      return WriteQuorvelBridgeError(w, 400, Errorf("invalid request body: %w", body.error()));
    }
    ForwardQuorvelBridge(*connections, req, w, *body);
  });
}

}  // namespace pluvo::http::settings
