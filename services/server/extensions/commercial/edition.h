// The commercial edition: the one runtime extension through which the maker's online account
// (and, through it, the pack marketplace, publishing and teams) joins the server. serve
// appends it before the application is built; the runtime module initialises it with the
// host record, the router installs its middleware and routes, and generation and the agent
// take the signed-in account from it as their credential source.
//
//   // before NewApplication:
//   PLUVO_TRY(extensions::commercial::ConfigureCommercialEdition(&app_config));
//
// An account service that cannot be built (a bad business-service address) never stops the
// local studio: the failure is logged once, kept, and answered by every account operation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/commercialruntime/account/account.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/router.h"
#include "services/server/internal/app/config.h"
#include "services/server/internal/http/router/runtime_extension.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/providerconnection/models/web_agent_requester.h"

namespace pluvo::extensions::commercial {

// The version of the commercial runtime, shared by its record and the edition identity.
inline constexpr std::string_view kCommercialRuntimeVersion = "0.1.20";

// The identity the commercial edition announces, before normalisation.
http::router::RuntimeExtensionIdentity CommercialIdentity();

// The commercial runtime record: it holds nothing to release, and closes once.
class CommercialRuntime {
 public:
  http::router::RuntimeExtensionIdentity Identity() const { return CommercialIdentity(); }
  [[nodiscard]] Error Close();

 private:
  std::once_flag closed_;
};

class CommercialEdition;

// Adds one route family of the edition; run in list order while the router is built.
using CommercialRouteRegistrar =
    std::function<void(CommercialEdition& edition, httpserver::Router& engine,
                       const http::router::RuntimeExtensionServices& services)>;

// The account routes below /api/v1/account.
void RegisterCommercialAccountRoutes(CommercialEdition& edition, httpserver::Router& engine,
                                     const http::router::RuntimeExtensionServices& services);
// The skill-pack marketplace, publisher and team routes; the marketplace closes with the
// edition.
void RegisterCommercialSkillPackRoutes(CommercialEdition& edition, httpserver::Router& engine,
                                       const http::router::RuntimeExtensionServices& services);

class CommercialEdition final : public http::router::RuntimeExtension,
                                public http::router::HTTPMiddlewareProvider,
                                public http::router::WebAccountProvider,
                                public http::router::QuorvelCredentialSourceProvider,
                                public std::enable_shared_from_this<CommercialEdition> {
 public:
  CommercialEdition(http::router::RuntimeExtensionIdentity identity,
                    std::unique_ptr<CommercialRuntime> runtime);

  [[nodiscard]] Error Close() override;
  http::router::RuntimeExtensionIdentity Identity() const override { return identity_; }
  // Builds the account service; its failure is kept and logged, never returned.
  [[nodiscard]] Error Initialize(const http::router::RuntimeExtensionHost& host) override;
  void RegisterRoutes(httpserver::Router& engine,
                      const http::router::RuntimeExtensionServices& services) override;
  httpserver::Middleware HTTPMiddleware() override;
  Result<std::string> WebAccountID(const Context& request_context) override;
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> QuorvelCredentialSource()
      override;

  // The account service, or why there is none.
  Result<commercialruntime::account::Service*> Account() const;
  // The error that explains a missing account service ("" when it exists).
  Error AccountUnavailable() const;
  bool WebMode() const { return web_mode_; }
  const std::string& WebOrigin() const { return web_origin_; }
  // Base URL of the business service for the marketplace, publishing and team calls.
  const std::string& MarketplaceBaseURL() const { return marketplace_base_url_; }
  // Runs at Close, before the runtime record is closed, in the order added; for services
  // that the route families build.
  void AddCloser(std::function<void()> closer) { closers_.push_back(std::move(closer)); }

 private:
  const http::router::RuntimeExtensionIdentity identity_;
  std::unique_ptr<CommercialRuntime> runtime_;
  bool web_mode_ = false;
  std::string web_origin_;
  std::string marketplace_base_url_;
  std::unique_ptr<commercialruntime::account::Service> account_;
  Error account_error_;
  std::vector<std::function<void()>> closers_;
};

// The commercial edition appended to the configuration's runtime extensions; fails when its
// identity does not normalise.
[[nodiscard]] Error ConfigureCommercialEdition(app::Config* config);

// The signed-in account as the credential source of hosted generation and of the agent. In
// the web target the gateway's requests go through the account with a credential each.
class CommercialCredentialSource final
    : public service::generation::core::QuorvelCredentialSource,
      public service::generation::core::QuorvelBillingCapture,
      public service::generation::core::QuorvelWebGeneration,
      public service::generation::core::QuorvelWebGenerationPreparation,
      public service::generation::core::QuorvelWebGenerationDiscard,
      public service::providerconnection::models::WebAgentRequester {
 public:
  explicit CommercialCredentialSource(std::shared_ptr<CommercialEdition> edition)
      : edition_(std::move(edition)) {}

  // On the desktop the benefit source is the one pinned to the operation: the agent run
  // ("agent:" and the run id) when the context carries one, else the generation execution.
  // In the web target the answer is the account's marker identity for the execution.
  Result<service::generation::core::QuorvelCredential> Current(const Context& ctx) override;
  Result<service::generation::core::QuorvelCredential> RefreshRejected(
      const Context& ctx, std::string_view rejected_access_token) override;
  Error CaptureBillingSource(const Context& ctx, std::string_view operation_id) override;
  Error PrepareWebGeneration(const Context& ctx, std::string_view operation_id,
                             std::string_view project_id, std::string_view model,
                             std::string_view kind, std::string_view request_digest,
                             int count) override;
  // The lease of an operation that never became an execution, with its token.
  Error DiscardWebGeneration(const Context& ctx, std::string_view operation_id) override;
  Error OpenWebGenerationRequest(const Context& ctx, std::string_view base_url,
                                 std::string_view method, std::string_view target, int slot,
                                 std::string body, const httpclient::Headers& header,
                                 httpclient::ResponseSink& sink) override;
  // One model request of the agent run the context carries (or a model listing), sent by the
  // account with a credential of its own for this run.
  Result<httpclient::Response> OpenWebAgentRequest(
      const Context& ctx, std::string_view base_url, std::string_view method, std::string_view path,
      std::string_view body, const httpclient::Headers& header,
      const httpclient::StreamHandler& answer) override;
  // The account's own tests of its failures.
  bool BenefitSourceRequired(const Error& err) const override;
  int AuthorizationStatus(const Error& err) const override;

 private:
  std::shared_ptr<CommercialEdition> edition_;
};

// Request bodies of the edition's routes are read through at most this many bytes.
inline constexpr size_t kCommercialBodyLimit = size_t{1} << 20;

// One JSON value in body, with no key the record does not declare (json::Raw takes any
// object) and nothing after it but white space.
template <typename T>
[[nodiscard]] Error DecodeOneJSONValue(std::string_view body, T* out) {
  PLUVO_ASSIGN_OR_RETURN(size_t end, ::pluvo::json::UnmarshalPrefix(body, out));
  if (::pluvo::json::internal::CheckTrailing(body, end)) {
    return Error("request body must contain one JSON value");
  }
  return Error();
}

// The strict body reader of the edition's routes. Routes that use it are registered with
// kCommercialBodyLimit as their body limit.
template <typename T>
[[nodiscard]] Result<T> DecodeCommercialJSON(httpserver::Request& req) {
  PLUVO_ASSIGN_OR_RETURN(std::string_view body, req.Body());
  T record{};
  PLUVO_TRY(DecodeOneJSONValue(body, &record));
  return record;
}

}  // namespace pluvo::extensions::commercial
