// What the generation module needs of the maker's online account: the signed-in account's
// credential, and, in the web target, a way to send the online provider's gateway requests
// through the account service instead of straight to the gateway. The account subsystem
// implements both; the generation module only holds them.
//
//   PLUVO_ASSIGN_OR_RETURN(QuorvelCredential cred, source.Current(ctx));
//   PLUVO_TRY(web.OpenWebGenerationRequest(ctx, base, "POST", "/v1/images", 0, body, h, sink));
//   if (WebGenerationRequestNotSent(err)) ...;   // the request never left the server
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"

namespace pluvo::app::generation::webtransport {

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

// Sends one gateway request through the account service. target is the path below the
// gateway's base URL with its query; slot is the request's index within a sequence of image
// requests (0 when it is none). The response goes to sink as for an HTTP transport; the
// context ends at the exchange's time limit. Safe to call from many threads.
class QuorvelWebGeneration {
 public:
  virtual ~QuorvelWebGeneration() = default;
  [[nodiscard]] virtual Error OpenWebGenerationRequest(
      const Context& ctx, std::string_view base_url, std::string_view method,
      std::string_view target, int slot, std::string body, const httpclient::Headers& header,
      httpclient::ResponseSink& sink) = 0;
};

// The mark an OpenWebGenerationRequest error carries when the request never left the
// server, found by WebGenerationRequestNotSent through any wrapping.
struct WebGenerationSendState {
  bool request_not_sent = false;
};

// cause, marked as a request that was (or, with not_sent false, may have been) sent or not.
[[nodiscard]] Error MarkWebGenerationRequestNotSent(const Error& cause, bool not_sent = true);

// The answer of the first send mark in err's chain; false when there is none.
[[nodiscard]] bool WebGenerationRequestNotSent(const Error& err);

}  // namespace pluvo::app::generation::webtransport
