// The web target's generation credentials: a lease per generation operation, kept in the
// credential store, under which each gateway request is authorised on its own with a
// credential of at most 60 seconds.
#include <map>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/commercialruntime/account/internal.h"

namespace pluvo::commercialruntime::account {
namespace {

constexpr int64_t kCredentialLimit = 1048576;
constexpr int64_t kLeaseSeconds = 86400;
constexpr int64_t kRequestSeconds = 60;

struct WebCredential {
  std::string access_token;
  std::string subject_id;
  int64_t expires_in = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("accessToken", &WebCredential::access_token),
                      json::Field("subjectId", &WebCredential::subject_id),
                      json::Field("expiresIn", &WebCredential::expires_in));
};

struct OperationBody {
  std::string benefit_source, operation_id, project_id, model, kind;
  int64_t count = 0;
  std::string request_digest;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("benefitSource", &OperationBody::benefit_source),
      json::Field("operationId", &OperationBody::operation_id),
      json::Field("projectId", &OperationBody::project_id),
      json::Field("model", &OperationBody::model), json::Field("kind", &OperationBody::kind),
      json::Field("count", &OperationBody::count),
      json::Field("requestDigest", &OperationBody::request_digest));
};

struct WebSendState {
  bool not_sent = true;
};

Error NotSent(const Error& cause) { return WithPayload(cause.Message(), WebSendState{}, {cause}); }

// A gateway or model-service base: http(s) with a host, no user, query or fragment.
bool UsableBase(std::string_view raw) {
  Result<URL> url = ParseURL(raw);
  return url.ok() && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
         !url->user.has_value() && url->raw_query.empty() && !url->force_query &&
         url->fragment.empty();
}

}  // namespace

struct Service::WebLease {
  std::string operation_id;
  std::string project_id;
  std::string model;
  std::string kind;
  int64_t count = 0;
  std::string request_digest;
  std::string subject_id;
  std::string token;
  std::string expires_at;
  using L = WebLease;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("operationId", &L::operation_id), json::Field("projectId", &L::project_id),
      json::Field("model", &L::model), json::Field("kind", &L::kind),
      json::Field("count", &L::count), json::Field("requestDigest", &L::request_digest),
      json::Field("subjectId", &L::subject_id), json::Field("token", &L::token),
      json::Field("expiresAt", &L::expires_at));
};

bool WebRequestNotSent(const Error& err) {
  const WebSendState* state = As<WebSendState>(err);
  return state != nullptr && state->not_sent;
}

std::string Service::GenerationLeaseKey(std::string_view account_id,
                                        std::string_view operation_id) const {
  std::string parts(account_id);
  parts.push_back('\0');
  parts.append(operation_id);
  return "quorvel-web-generation-" + crypto::Sha256Hex(parts);
}

Result<Service::WebLease> Service::ValidLease(std::string_view account_id,
                                              std::string_view operation_id) {
  if (!options_.web_mode || !options_.store || account_id.empty() || operation_id.empty()) {
    return ErrSignInExpired();
  }
  const std::string key = GenerationLeaseKey(account_id, operation_id);
  Result<StoredValue> stored = options_.store->Get(key);
  if (!stored.ok() || stored->value.empty()) return ErrSignInExpired();
  WebLease lease;
  if (json::Unmarshal(stored->value, &lease, {.allow_unknown_fields = true})) {
    return ErrSignInExpired();
  }
  Result<Time> expires = ParseRFC3339(lease.expires_at);
  if (expires.ok() && !(Now() < *expires)) {
    // An ended lease still holds its token: it goes rather than waiting to be replaced.
    options_.store->Clear(key).Ignore();
    return ErrSignInExpired();
  }
  if (lease.operation_id != operation_id || lease.subject_id != account_id || lease.token.empty() ||
      !expires.ok()) {
    return ErrSignInExpired();
  }
  return lease;
}

Result<std::string> Service::WebCredentialToken(const httpclient::Response& response,
                                                std::string_view account_id, int64_t max_seconds) {
  if (response.status != 200) return Errorf("Web 生成授权暂不可用（HTTP %d）", response.status);
  const Error malformed("Web 生成授权响应格式无效，请检查 Kolvane 业务接口版本");
  if (static_cast<int64_t>(response.body.size()) > kCredentialLimit) return malformed;
  internal::Envelope envelope;
  WebCredential credential;
  if (!internal::DecodeEnvelope(response.body, &envelope) || !internal::Succeeded(envelope) ||
      json::Unmarshal(envelope.data.text(), &credential, {.allow_unknown_fields = true})) {
    return malformed;
  }
  if (credential.subject_id != account_id || credential.access_token.empty() ||
      credential.expires_in < 1 || credential.expires_in > max_seconds) {
    return Error("Web 生成授权凭据无效，请重新登录后重试");
  }
  return credential.access_token;
}

Result<Credential> Service::WebGenerationIdentity(const Context& ctx, std::string_view account_id,
                                                  std::string_view operation_id) {
  if (!options_.web_mode || account_id.empty()) return ErrSignInExpired();
  if (!operation_id.empty()) {
    PLUVO_ASSIGN_OR_RETURN(WebLease lease, ValidLease(account_id, operation_id));
    (void)lease;
  } else {
    const WebRequest* web = WebRequestFrom(ctx);
    if (web == nullptr || web->cookie.empty() || web->origin.empty()) return ErrSignInExpired();
  }
  return Credential{
      .revision = 0, .access_token = "web-generation", .subject_id = std::string(account_id)};
}

Error Service::PrepareWebGeneration(const Context& ctx, std::string_view account_id,
                                    std::string_view operation_id, std::string_view project_id,
                                    std::string_view model, std::string_view kind,
                                    std::string_view request_digest, int count) {
  if (!options_.web_mode || !options_.store || account_id.empty() || operation_id.empty() ||
      project_id.empty()) {
    return ErrSignInExpired();
  }
  if (Result<WebLease> held = ValidLease(account_id, operation_id); held.ok()) {
    if (held->project_id == project_id && held->model == model && held->kind == kind &&
        held->count == count && held->request_digest == request_digest) {
      return Error();
    }
    return Error("生成授权与原操作不匹配");
  }
  Result<std::optional<Session>> session = WebSession(ctx);
  if (!session.ok() || !session->has_value() || (*session)->user.id != account_id) {
    return ErrSignInExpired();
  }
  PLUVO_ASSIGN_OR_RETURN(std::string source, OperationBenefitSource(ctx, account_id, operation_id));
  OperationBody body{.benefit_source = source,
                     .operation_id = std::string(operation_id),
                     .project_id = std::string(project_id),
                     .model = std::string(model),
                     .kind = std::string(kind),
                     .count = count,
                     .request_digest = std::string(request_digest)};
  Result<httpclient::Response> answer =
      WebSend(ctx, "POST", "/api/v1/account/web-generation/operations", json::Marshal(body));
  if (!answer.ok()) return Error("Web 生成授权服务暂不可用");
  PLUVO_ASSIGN_OR_RETURN(std::string token, WebCredentialToken(*answer, account_id, kLeaseSeconds));
  // The lifetime was checked against the bound above; the answer's own figure decides.
  WebCredential credential;
  internal::Envelope envelope;
  (void)internal::DecodeEnvelope(answer->body, &envelope);
  (void)json::Unmarshal(envelope.data.text(), &credential, {.allow_unknown_fields = true});
  WebLease lease{
      .operation_id = std::string(operation_id),
      .project_id = std::string(project_id),
      .model = std::string(model),
      .kind = std::string(kind),
      .count = count,
      .request_digest = std::string(request_digest),
      .subject_id = std::string(account_id),
      .token = std::move(token),
      .expires_at = FormatRFC3339Nano(Now().Add(std::chrono::seconds(credential.expires_in)))};
  PLUVO_ASSIGN_OR_RETURN(std::string stored, json::MarshalChecked(lease));
  return options_.store->Set(GenerationLeaseKey(account_id, operation_id), stored);
}

Error Service::DiscardWebGeneration(std::string_view account_id, std::string_view operation_id) {
  if (!options_.web_mode || !options_.store || account_id.empty() || operation_id.empty()) {
    return Error();
  }
  return options_.store->Clear(GenerationLeaseKey(account_id, operation_id));
}

Error Service::OpenWebGenerationRequest(const Context& ctx, std::string_view account_id,
                                        std::string_view operation_id, std::string_view base_url,
                                        std::string_view method, std::string_view path, int slot,
                                        const httpclient::Headers& header, std::string body,
                                        httpclient::ResponseSink& sink) {
  if (!UsableBase(base_url)) return NotSent(Error("Web 生成服务地址无效"));
  if (!options_.web_mode || account_id.empty()) return NotSent(ErrSignInExpired());

  std::map<std::string, json::Raw> authorisation = {
      {"method", json::Raw(json::Marshal(std::string(method)))},
      {"path", json::Raw(json::Marshal(std::string(path)))},
      {"bodyDigest", json::Raw(json::Marshal(crypto::Sha256Hex(body)))}};
  Result<httpclient::Response> answer = Error();
  if (operation_id.empty()) {
    Result<std::string> source = CurrentBenefitSource(ctx);
    if (!source.ok()) return NotSent(source.error());
    authorisation["benefitSource"] = json::Raw(json::Marshal(*source));
    Result<std::string> encoded = json::MarshalChecked(authorisation);
    if (!encoded.ok()) return NotSent(encoded.error());
    answer = WebSend(ctx, "POST", "/api/v1/account/web-generation/requests", *encoded);
  } else {
    Result<WebLease> lease = ValidLease(account_id, operation_id);
    if (!lease.ok()) return NotSent(lease.error());
    authorisation["slot"] = json::Raw(json::Marshal(slot));
    Result<std::string> encoded = json::MarshalChecked(authorisation);
    if (!encoded.ok()) return NotSent(encoded.error());
    Result<std::string> url = Resolve("/api/v1/account/web-generation/requests");
    if (!url.ok()) return NotSent(url.error());
    // The lease's token goes straight to the service, without the browser's cookie.
    httpclient::Request request{.method = "POST", .url = *url, .body = *encoded};
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Authorization", "Bearer " + lease->token);
    request.follow_redirects = false;
    answer = internal::SendLimited(*client_, ctx, std::move(request), kCredentialLimit);
  }
  if (!answer.ok()) return NotSent(Error("Web 生成授权服务暂不可用"));
  Result<std::string> token = WebCredentialToken(*answer, account_id, kRequestSeconds);
  if (!token.ok()) return NotSent(token.error());
  if (!strings::HasPrefix(path, "/") || strings::HasPrefix(path, "//")) {
    return NotSent(ErrSignInExpired());
  }

  httpclient::Request upstream{
      .method = std::string(method),
      .url = std::string(strings::TrimRight(base_url, "/")) + std::string(path),
      .body = std::move(body)};
  for (std::string_view name : {"Accept", "Content-Type", "Idempotency-Key", "X-Request-Id"}) {
    if (header.Has(name)) upstream.headers.Set(std::string(name), header.Get(name));
  }
  upstream.headers.Set("Authorization", "Bearer " + *token);
  upstream.follow_redirects = false;
  upstream.max_response_bytes = 0;
  // From here the request may have reached the gateway: a failure is not marked.
  Result<httpclient::Response> sent = upstream_client_->Stream(
      ctx, upstream,
      {.on_head = [&sink](const httpclient::Response& head) { return sink.OnHead(head); },
       .on_chunk = [&sink](std::string_view chunk) { return sink.OnBody(chunk); }});
  return sent.ok() ? Error() : sent.error();
}

}  // namespace pluvo::commercialruntime::account

namespace pluvo::commercialruntime::account {
namespace {

struct AgentAuthorization {
  int status = 0;
};

Error AgentAuthorizationRefused(int status) {
  return WithPayload("Web Agent authorization unavailable", AgentAuthorization{status}, {});
}

struct AgentCredentialBody {
  std::string purpose;
  std::string session_id;
  std::string run_id;
  std::string benefit_source;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("purpose", &AgentCredentialBody::purpose),
                      json::Field("sessionId", &AgentCredentialBody::session_id, json::kOmitEmpty),
                      json::Field("runId", &AgentCredentialBody::run_id, json::kOmitEmpty),
                      json::Field("benefitSource", &AgentCredentialBody::benefit_source));
};

}  // namespace

int WebAgentAuthorizationStatus(const Error& err) {
  const AgentAuthorization* refused = As<AgentAuthorization>(err);
  return refused ? refused->status : -1;
}

Result<httpclient::Response> Service::OpenWebAgentRequest(
    const Context& ctx, std::string_view account_id, std::string_view session_id,
    std::string_view run_id, std::string_view base_url, std::string_view method,
    std::string_view path, const httpclient::Headers& header, std::string body,
    const httpclient::StreamHandler& answer) {
  if (!options_.web_mode || account_id.empty()) return ErrSignInExpired();
  PLUVO_ASSIGN_OR_RETURN(std::optional<Session> session, WebSession(ctx));
  if (!session || session->user.id != account_id) return ErrSignInExpired();

  std::string cut(path.substr(0, path.find('?')));
  if (strings::HasPrefix(cut, "/v1")) cut.erase(0, 3);
  const bool listing = method == "GET" && (cut == "/models" || cut == "/models/user");
  const bool run = method == "POST" && (cut == "/responses" || cut == "/responses/compact") &&
                   !session_id.empty() && !run_id.empty();
  if (!listing && !run) return ErrSignInExpired();

  AgentCredentialBody request_body;
  if (listing) {
    request_body.purpose = "models";
    PLUVO_ASSIGN_OR_RETURN(request_body.benefit_source, CurrentBenefitSource(ctx));
  } else {
    request_body.purpose = "run";
    request_body.session_id = std::string(session_id);
    request_body.run_id = std::string(run_id);
    PLUVO_ASSIGN_OR_RETURN(request_body.benefit_source,
                           OperationBenefitSource(ctx, account_id, "agent:" + std::string(run_id)));
  }
  Result<httpclient::Response> issued =
      WebSend(ctx, "POST", "/api/v1/agent/web/credentials", json::Marshal(request_body));
  if (!issued.ok()) return AgentAuthorizationRefused(0);
  internal::Envelope envelope;
  if (issued->status != 200 || static_cast<int64_t>(issued->body.size()) > kCredentialLimit ||
      !internal::DecodeEnvelope(issued->body, &envelope) || !internal::Succeeded(envelope)) {
    return AgentAuthorizationRefused(issued->status);
  }
  WebCredential credential;
  if (json::Unmarshal(envelope.data.text(), &credential, {.allow_unknown_fields = true}) ||
      credential.subject_id != account_id || credential.access_token.empty() ||
      credential.expires_in < 1 || credential.expires_in > kRequestSeconds) {
    return ErrSignInExpired();
  }

  const std::string base(strings::TrimRight(base_url, "/"));
  Result<URL> parsed = ParseURL(base);
  if (!UsableBase(base) || !parsed.ok()) return Error("Web Agent model service is not configured");
  URL target = std::move(parsed).value();
  std::string prefix = target.path;
  if (!strings::HasSuffix(prefix, "/v1")) prefix += "/v1";
  target.path = prefix + cut;
  target.raw_path.clear();

  httpclient::Request upstream{
      .method = std::string(method), .url = target.String(), .body = std::move(body)};
  for (std::string_view name : {"Content-Type", "Accept", "Idempotency-Key", "X-Request-Id"}) {
    if (header.Has(name)) upstream.headers.Set(std::string(name), header.Get(name));
  }
  upstream.headers.Set("Authorization", "Bearer " + credential.access_token);
  upstream.follow_redirects = false;
  upstream.max_response_bytes = 0;
  return upstream_client_->Stream(ctx, upstream, answer);
}

}  // namespace pluvo::commercialruntime::account
