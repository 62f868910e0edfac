// The runtime module's view of the edition extensions: the edition word, their one-time
// initialisation in configuration order, and the maker account's credential source that the
// model connections sign the agent's account requests with. Absent entries are skipped.
//
//   PLUVO_TRY(InitializeExtensions(extensions, host));   // stops at the first failure
//   auto source = QuorvelCredentials(extensions);        // null without a provider
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/http/router/runtime_extension.h"
#include "services/server/internal/service/generation/core/collaborators.h"
#include "services/server/internal/service/providerconnection/models/web_agent_requester.h"

namespace pluvo::app::runtimemodule {

using Extensions = std::vector<std::shared_ptr<http::router::RuntimeExtension>>;

inline constexpr std::string_view kCommunityEdition = "community";

// The first extension with a non-blank name, trimmed and lower-cased; else "community".
std::string Edition(const Extensions& extensions);

// Initialize of each extension in order with the same host; the first failure stops the loop
// as "initializing <name> runtime extension: <cause>".
[[nodiscard]] Error InitializeExtensions(const Extensions& extensions,
                                         const http::router::RuntimeExtensionHost& host);

// The first non-null source an extension provides; null when none does.
std::shared_ptr<service::generation::core::QuorvelCredentialSource> QuorvelCredentials(
    const Extensions& extensions);

// A credential source that can also send the agent's web requests through the account.
using WebAgentRequester = service::providerconnection::models::WebAgentRequester;

// The generation credential source as the model connections take it: the operation id stays
// behind, since agent requests are not generation operations.
class PiQuorvelCredentialSourceAdapter final
    : public service::generation::core::QuorvelCredentialSource,
      public WebAgentRequester {
 public:
  explicit PiQuorvelCredentialSourceAdapter(
      std::shared_ptr<service::generation::core::QuorvelCredentialSource> source)
      : source_(std::move(source)) {}

  Result<service::generation::core::QuorvelCredential> Current(const Context& ctx) override;
  Result<service::generation::core::QuorvelCredential> RefreshRejected(
      const Context& ctx, std::string_view rejected_token) override;
  // Forwarded when the source can send them; otherwise "Quorvel account is unavailable for
  // Agent".
  Result<httpclient::Response> OpenWebAgentRequest(
      const Context& ctx, std::string_view base_url, std::string_view method, std::string_view path,
      std::string_view body, const httpclient::Headers& header,
      const httpclient::StreamHandler& answer) override;
  // The source's answers when it sends web requests; otherwise no failure is recognised.
  bool BenefitSourceRequired(const Error& err) const override;
  int AuthorizationStatus(const Error& err) const override;

 private:
  std::shared_ptr<service::generation::core::QuorvelCredentialSource> source_;
};

}  // namespace pluvo::app::runtimemodule
