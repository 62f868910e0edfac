// The web target's way to the agent's model service: the signed-in account sends the model
// request itself, with a credential it obtains for this account and run. The bridge finds it
// on its credential source by asking whether the source offers it.
#pragma once

#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"

namespace pluvo::service::providerconnection::models {

class WebAgentRequester {
 public:
  virtual ~WebAgentRequester() = default;
  // path carries its query. The answer goes to answer as it arrives; the result is its head.
  [[nodiscard]] virtual Result<httpclient::Response> OpenWebAgentRequest(
      const Context& ctx, std::string_view base_url, std::string_view method,
      std::string_view path, std::string_view body, const httpclient::Headers& header,
      const httpclient::StreamHandler& answer) = 0;
  // How a failed request failed, for the web model list's reasons: the account must first
  // choose a billing source; the HTTP status of a refused credential request (0 when it was
  // not sent), or -1 when err is no such refusal.
  [[nodiscard]] virtual bool BenefitSourceRequired(const Error& err) const {
    (void)err;
    return false;
  }
  [[nodiscard]] virtual int AuthorizationStatus(const Error& err) const {
    (void)err;
    return -1;
  }
};

}  // namespace pluvo::service::providerconnection::models
