// What the generation service asks of the rest of the server besides its own components:
// the settings policy and the credential reader (the shapes the catalog views declare), the
// workspace admission of the runtime manager, and the maker account's credential source and
// web generation transport, which the generation module hands to the online provider.
//
//   service.SetWorkspaceAdmission(runtime_manager);   // absent: admission always succeeds
//   PLUVO_ASSIGN_OR_RETURN(WorkspaceLease lease, admission->BeginWorkspaceAdmission(ctx));
//   lease();                                           // gives the workspace back
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "services/server/internal/service/generation/catalog/configuration.h"

namespace pluvo::service::generation::core {

// Which providers the settings enable.
using GenerationPolicy = catalog::Policy;
// Stored provider keys, their labels and the revision that moves with every change.
using CredentialReader = catalog::CredentialReader;

// Gives a held workspace lease back; running it twice gives it back once.
using WorkspaceLease = std::function<void()>;

// The runtime manager's guard of the workspace: while a lease is held the workspace is not
// switched or closed under the work. Its refusals carry their own kind (timeout, conflict,
// unavailable, internal).
class WorkspaceAdmission {
 public:
  virtual ~WorkspaceAdmission() = default;
  [[nodiscard]] virtual Result<WorkspaceLease> BeginWorkspaceAdmission(const Context& ctx) = 0;
};

// The signed-in maker account's credential for the online provider.
struct QuorvelCredential {
  std::string benefit_source;
  std::string access_token;
  std::string subject_id;
  std::string operation_id;
};

// The signed-in account's credential. Implementations are safe to call from many threads.
class QuorvelCredentialSource {
 public:
  virtual ~QuorvelCredentialSource() = default;
  [[nodiscard]] virtual Result<QuorvelCredential> Current(const Context& ctx) = 0;
  // A fresh credential after the gateway refused rejected_access_token.
  [[nodiscard]] virtual Result<QuorvelCredential> RefreshRejected(
      const Context& ctx, std::string_view rejected_access_token) = 0;
};

// Sends one gateway request through the account service (the web target's way to the online
// generation gateway). target is the path below the gateway's base URL with its query; slot
// is the request's index within a sequence of image requests (0 when it is none). The
// response goes to sink as for an HTTP transport; the context ends at the exchange's time
// limit. Safe to call from many threads.
class QuorvelWebGeneration {
 public:
  virtual ~QuorvelWebGeneration() = default;
  [[nodiscard]] virtual Error OpenWebGenerationRequest(
      const Context& ctx, std::string_view base_url, std::string_view method,
      std::string_view target, int slot, std::string body, const httpclient::Headers& header,
      httpclient::ResponseSink& sink) = 0;
};

// Optional abilities of a credential source, found by a type test.

// Pins the account's billing source to an operation before its first request.
class QuorvelBillingCapture {
 public:
  virtual ~QuorvelBillingCapture() = default;
  [[nodiscard]] virtual Error CaptureBillingSource(const Context& ctx,
                                                   std::string_view operation_id) = 0;
};

// Reserves the web target's authorisation for one generation operation before it is sent.
class QuorvelWebGenerationPreparation {
 public:
  virtual ~QuorvelWebGenerationPreparation() = default;
  [[nodiscard]] virtual Error PrepareWebGeneration(const Context& ctx,
                                                   std::string_view operation_id,
                                                   std::string_view project_id,
                                                   std::string_view model, std::string_view kind,
                                                   std::string_view request_digest,
                                                   int count) = 0;
};

// Removes the authorisation PrepareWebGeneration reserved for an operation, with its token,
// when the operation never runs (its submission ended before the runtime took it). An
// operation with nothing reserved succeeds.
class QuorvelWebGenerationDiscard {
 public:
  virtual ~QuorvelWebGenerationDiscard() = default;
  [[nodiscard]] virtual Error DiscardWebGeneration(const Context& ctx,
                                                   std::string_view operation_id) = 0;
};

// The mark an OpenWebGenerationRequest error carries when the request never left the
// server, found by WebGenerationRequestNotSent through any wrapping.
struct WebGenerationSendState {
  bool request_not_sent = false;
};

// cause, marked as a request that was (or, with not_sent false, may have been) sent or not.
[[nodiscard]] inline Error MarkWebGenerationRequestNotSent(const Error& cause,
                                                           bool not_sent = true) {
  if (!cause) return cause;
  return WithPayload(cause.Message(), WebGenerationSendState{.request_not_sent = not_sent},
                     {cause});
}

// The answer of the first send mark in err's chain; false when there is none.
[[nodiscard]] inline bool WebGenerationRequestNotSent(const Error& err) {
  const WebGenerationSendState* state = As<WebGenerationSendState>(err);
  return state != nullptr && state->request_not_sent;
}

}  // namespace pluvo::service::generation::core
