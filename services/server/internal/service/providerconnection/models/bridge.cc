// The account bridge: the coding agent's model requests, forwarded to the online gateway
// with the signed-in account's credential.
#include <array>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/agent_model_catalog_error.h"
#include "services/server/internal/domain/request_memo.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models {
namespace {

// Headers of pi's request that may reach the gateway; its Authorization and cookies never do.
constexpr std::array<std::string_view, 6> kForwardedHeaders = {
    "Accept", "Content-Type", "User-Agent", "Cache-Control", "Idempotency-Key", "X-Request-Id"};

bool AllowedBridgePath(std::string_view path) {
  bool listed = false;
  for (std::string_view exact : {"/models", "/responses", "/v1/models", "/v1/responses"}) {
    if (path == exact || strings::HasPrefix(path, std::string(exact) + "/")) listed = true;
  }
  if (!listed) return false;
  for (const std::string& segment : strings::Split(path.substr(1), "/")) {
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of("%\\") != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> BridgeUpstreamURL(std::string_view base_url, std::string_view path) {
  std::string base(strings::TrimRight(strings::TrimSpace(base_url), "/"));
  std::string request = "/" + std::string(strings::TrimLeft(strings::TrimSpace(path), "/"));
  std::string query;
  if (size_t q = request.find('?'); q != std::string::npos) {
    query = request.substr(q + 1);
    request.resize(q);
  }
  // A fragment never goes upstream.
  if (size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  if (size_t hash = request.find('#'); hash != std::string::npos) request.resize(hash);
  if (base.empty() || !ValidHTTPURL(base)) {
    return Errorf("%w: baseURL must be an http(s) URL", ErrInvalidSettings);
  }
  if (!AllowedBridgePath(request))
    return Errorf("%w: bridge path is not allowed", ErrInvalidSettings);
  Result<URL> parsed = ParseURL(base);
  if (!parsed.ok()) return Errorf("%w: parsing baseURL: %v", ErrInvalidSettings, parsed.error());
  URL url = *std::move(parsed);
  std::string base_path(strings::TrimRight(url.path, "/"));
  if (strings::HasSuffix(base_path, "/v1") && strings::HasPrefix(request, "/v1/")) {
    request = request.substr(3);
  }
  url.path = base_path + request;
  url.raw_path.clear();
  url.raw_query = query;
  url.force_query = false;
  url.fragment.clear();
  url.raw_fragment.clear();
  return url.String();
}

Result<httpclient::Response> Connections::OpenQuorvelRequest(
    const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
    const httpclient::Headers& header, const httpclient::StreamHandler& answer) {
  PLUVO_TRY(AuthorizeBridge(ctx, header));
  if (domain::AccountID(ctx).empty() && method != "GET" && method != "POST") {
    return ErrInvalidSettings;
  }
  return BridgeRequest(ctx, method, path, body, header, answer);
}

Error Connections::AuthorizeBridge(const Context& ctx, const httpclient::Headers& header) const {
  if (!domain::AccountID(ctx).empty()) return Error();
  // Constant time: the token is the only thing between local callers and the account.
  if (!crypto::TokenEqual(header.Get("Authorization"), "Bearer " + bridge_token_)) {
    return ErrBridgeUnauthorized;
  }
  return Error();
}

Result<httpclient::Response> Connections::BridgeRequest(const Context& ctx, std::string_view method,
                                                        std::string_view path,
                                                        std::string_view body,
                                                        const httpclient::Headers& header,
                                                        const httpclient::StreamHandler& answer) {
  if (!domain::AccountID(ctx).empty()) {
    std::string_view bare = path.substr(0, path.find('?'));
    if (!AllowedBridgePath("/" + std::string(strings::TrimLeft(strings::TrimSpace(bare), "/")))) {
      return ErrInvalidSettings;
    }
    // The web target's account sends the request itself, with a credential of this run.
    auto* requester = dynamic_cast<WebAgentRequester*>(options_.quorvel_credentials.get());
    if (!requester) return ErrAccountUnavailable;
    return requester->OpenWebAgentRequest(ctx, options_.quorvel_base_url, method, path, body,
                                          header, answer);
  }
  if (!options_.quorvel_credentials || options_.quorvel_base_url.empty()) {
    return ErrAccountUnavailable;
  }
  Result<generation::core::QuorvelCredential> current = options_.quorvel_credentials->Current(ctx);
  if (!current.ok()) {
    return Errorf("%w: resolving desktop credential: %v", ErrAccountUnavailable, current.error());
  }
  const std::string token = strings::TrimSpaceCopy(current->access_token);
  if (token.empty()) return ErrAccountUnavailable;
  bool rejected = false;
  PLUVO_ASSIGN_OR_RETURN(
      httpclient::Response first,
      Send(ctx, method, path, body, header, token, current->benefit_source, answer, &rejected));
  if (!rejected) return first;
  Result<generation::core::QuorvelCredential> fresh =
      options_.quorvel_credentials->RefreshRejected(ctx, token);
  if (!fresh.ok()) {
    return Errorf("%w: refreshing desktop credential: %v", ErrAccountUnavailable, fresh.error());
  }
  const std::string fresh_token = strings::TrimSpaceCopy(fresh->access_token);
  if (fresh_token.empty()) return ErrAccountUnavailable;
  return Send(ctx, method, path, body, header, fresh_token, current->benefit_source, answer,
              nullptr);
}

Result<httpclient::Response> Connections::Send(
    const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
    const httpclient::Headers& header, std::string_view token, std::string_view benefit_source,
    const httpclient::StreamHandler& answer, bool* rejected) {
  PLUVO_ASSIGN_OR_RETURN(std::string url, BridgeUpstreamURL(options_.quorvel_base_url, path));
  httpclient::Request request{.method = std::string(method), .url = url, .body = std::string(body)};
  for (std::string_view name : kForwardedHeaders) {
    std::string value = header.Get(name);
    if (!strings::TrimSpace(value).empty()) request.headers.Set(std::string(name), value);
  }
  request.headers.Set("X-Quorvel-Benefit-Source", std::string(benefit_source));
  if (std::optional<domain::AccountAgentRun> run = domain::AccountAgentRunFrom(ctx);
      run && !run->run_id.empty()) {
    request.headers.Set("X-Quorvel-Billing-Operation", "agent:" + run->run_id);
  }
  request.headers.Set("Authorization", "Bearer " + std::string(token));
  if (!request.headers.Has("Content-Type") && !body.empty()) {
    request.headers.Set("Content-Type", "application/json");
  }
  // A redirect is the gateway's answer to pass back, never a place to send the account's
  // token to.
  request.follow_redirects = false;
  // Nothing is kept here: the body goes on as it arrives, bounded by the caller.
  request.max_response_bytes = 0;
  bool dropped = false;
  httpclient::StreamHandler relay{.on_head = [&](const httpclient::Response& head) -> Error {
                                    if (rejected && head.status == 401) {
                                      // Ends the exchange: its body is of no use to anyone.
                                      dropped = true;
                                      return ErrAccountUnavailable;
                                    }
                                    return answer.on_head ? answer.on_head(head) : Error();
                                  },
                                  .on_chunk = [&](std::string_view chunk) -> Error {
                                    return answer.on_chunk ? answer.on_chunk(chunk) : Error();
                                  }};
  Result<httpclient::Response> response = client_.Stream(ctx, request, relay);
  if (dropped) {
    *rejected = true;
    return httpclient::Response{.status = 401};
  }
  if (!response.ok()) {
    return Errorf("requesting Quorvel Agent bridge upstream: %w", response.error());
  }
  return response;
}

}  // namespace pluvo::service::providerconnection::models

namespace pluvo::service::providerconnection::models {

std::string Connections::RunBridgeToken(const Context& ctx) const {
  std::string run = agentapp::engine::pi::RunBridgeToken(ctx);
  if (!run.empty()) return run;
  // Web-mode bridge requests are authorised per run before they reach the bridge.
  if (!domain::AccountID(ctx).empty()) return "quorvel-web-run-no-token";
  return bridge_token_;
}

Result<std::vector<pluginapi_model>> Connections::AccountAgentModels(
    const Context& ctx, const modelplugins::pluginapi::AgentContribution* account) {
  if (!account) return std::vector<pluginapi_model>{};
  if (options_.declarations &&
      !options_.declarations->ConnectionAvailable(account->connection_id)) {
    return std::vector<pluginapi_model>{};
  }
  if (domain::AccountID(ctx).empty()) return ReadAccountAgentModels(ctx, *account);
  // A web request reads the account's list once, whichever of its steps asks first; a step cut
  // short by its own deadline leaves the list to the next one.
  return domain::AskOnce<std::vector<pluginapi_model>>(
      ctx, "account-agent-models/" + account->connection_id,
      [&] { return ReadAccountAgentModels(ctx, *account); },
      [&ctx](const Error&) { return !ctx.Err(); });
}

Result<std::vector<pluginapi_model>> Connections::ReadAccountAgentModels(
    const Context& ctx, const modelplugins::pluginapi::AgentContribution& account) {
  // The web client shows why the list is missing, so web failures name their reason.
  const bool web = !domain::AccountID(ctx).empty();
  httpclient::Headers header;
  header.Set("Accept", "application/json");
  std::string catalog;
  bool too_large = false;
  Result<httpclient::Response> head = BridgeRequest(
      ctx, "GET", "/models/user", "", header, {.on_chunk = [&](std::string_view chunk) -> Error {
        if (static_cast<int64_t>(catalog.size() + chunk.size()) > kMaxModelCatalogBytes) {
          too_large = true;
          return Errorf("model catalog is larger than %d bytes", kMaxModelCatalogBytes);
        }
        catalog.append(chunk);
        return Error();
      }});
  if (!head.ok()) {
    if (web) {
      if (too_large) return domain::NewAgentModelCatalogError("invalid", 0);
      return WebCatalogRequestError(ctx, head.error());
    }
    if (too_large) {
      return Errorf("%w: reading model catalog: %v", ErrAccountUnavailable, head.error());
    }
    return head.error();
  }
  if (head->status < 200 || head->status > 299) {
    if (web)
      return domain::NewAgentModelCatalogError(WebCatalogStatusReason(head->status), head->status);
    return Errorf("%w: model catalog returned HTTP %d", ErrAccountUnavailable, head->status);
  }
  if (!options_.account_model_selector) {
    if (web) return domain::NewAgentModelCatalogError("invalid", 0);
    return ErrAccountUnavailable;
  }
  Result<std::vector<pluginapi_model>> models = options_.account_model_selector(catalog, account);
  if (web && !models.ok()) return domain::NewAgentModelCatalogError("invalid", 0);
  return models;
}

Error Connections::WebCatalogRequestError(const Context& ctx, const Error& err) const {
  const auto* requester =
      dynamic_cast<const WebAgentRequester*>(options_.quorvel_credentials.get());
  if (requester && requester->BenefitSourceRequired(err)) {
    return domain::NewAgentModelCatalogError("benefit_source_required", 0);
  }
  if (int status = requester ? requester->AuthorizationStatus(err) : -1; status >= 0) {
    return domain::NewAgentModelCatalogError("authorization", status);
  }
  if (Is(ctx.Err(), ErrDeadlineExceeded())) {
    return domain::NewAgentModelCatalogError("timeout", 0);
  }
  return domain::NewAgentModelCatalogError("connection", 0);
}

std::string Connections::WebCatalogStatusReason(int status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "endpoint";
    default:
      return "upstream";
  }
}

}  // namespace pluvo::service::providerconnection::models
