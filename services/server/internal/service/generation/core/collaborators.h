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
#include <map>
#include <string>
#include <string_view>

#include "packages/base/context.h"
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

class QuorvelCredentialSource {
 public:
  virtual ~QuorvelCredentialSource() = default;
  [[nodiscard]] virtual Result<QuorvelCredential> Current(const Context& ctx) = 0;
  // A fresh credential after the gateway refused rejected_token.
  [[nodiscard]] virtual Result<QuorvelCredential> RefreshRejected(
      const Context& ctx, std::string_view rejected_token) = 0;
};

// Optional on a QuorvelCredentialSource (found by a type test): pins the account's chosen
// billing source to one operation, e.g. "agent:" + a run id.
class QuorvelBillingCapture {
 public:
  virtual ~QuorvelBillingCapture() = default;
  [[nodiscard]] virtual Error CaptureBillingSource(const Context& ctx,
                                                   std::string_view operation_id) = 0;
};

// One answer of the online generation gateway as the account service relayed it.
struct WebGenerationResponse {
  int status = 0;
  std::multimap<std::string, std::string> header;
  std::string body;
};

// The web target's way to the online generation gateway: through the account service.
class QuorvelWebGeneration {
 public:
  virtual ~QuorvelWebGeneration() = default;
  [[nodiscard]] virtual Result<WebGenerationResponse> OpenWebGenerationRequest(
      const Context& ctx, std::string_view base_url, std::string_view method,
      std::string_view path_with_query, int slot, std::string_view body,
      const std::multimap<std::string, std::string>& header) = 0;
};

}  // namespace pluvo::service::generation::core
