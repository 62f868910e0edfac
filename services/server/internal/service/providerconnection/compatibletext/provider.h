// Text generation through an OpenAI-compatible endpoint the user configured: one provider
// per generation route, each request a streamed call in the chat-completions or the
// Responses protocol, read strictly. The provider keeps no mutable state, so many requests
// may run on one provider at once.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<Provider> provider,
//       Provider::New({.base_url = url, .protocol = "responses", .api_key = key,
//                      .max_tokens = 4096}, route));
//   PLUVO_ASSIGN_OR_RETURN(gen::Response answer, provider->Generate(ctx, request));
//
// Requests follow no redirect; every upstream failure reaches the user as a fixed message,
// never as the provider's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"
#include "packages/providers/protocols/chatinput/chatinput.h"

namespace pluvo::service::providerconnection::compatibletext {

namespace gen = generationengine;

inline constexpr char kChatCompletions[] = "chat-completions";
inline constexpr char kResponses[] = "responses";
inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr int64_t kMaxTextInputBytes = int64_t{8} << 20;

// "兼容 API 配置无效 / Invalid compatible API configuration".
const Error& ErrInvalidConfig();

struct Config {
  std::string base_url;
  std::string protocol;  // kChatCompletions or kResponses
  std::string api_key;
  int64_t max_tokens = 0;
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> transport;
};

// The policy reference images of these requests are checked against.
providers::protocols::chatinput::ImagePolicy CompatibleImagePolicy();

// The request check: a plain text request within the text and parameter limits of the
// route, with acceptable images.
[[nodiscard]] Error Validate(const gen::Request& request, const gen::ModelRoute& route);

class Provider final : public gen::Provider, public gen::TextStreamProvider {
 public:
  // Fails with ErrInvalidConfig for a base URL that is not http(s) with a host and without
  // user information, query or fragment, a blank key, max_tokens below 1 or another protocol.
  static Result<std::unique_ptr<Provider>> New(Config config, const gen::ModelRoute& route);

  Result<gen::Response> Generate(const Context& ctx, const gen::Request& request) override;
  // There are no asynchronous receipts.
  Result<gen::Response> Get(const Context& ctx, const std::string& id) override;
  std::string Name() const override { return route_.provider; }

  // The stream owns the response and the request's time limit; the caller closes it.
  Result<std::unique_ptr<gen::TextStream>> GenerateTextStream(const Context& ctx,
                                                              const gen::Request& request) override;

 private:
  Provider(Config config, gen::ModelRoute route);
  Result<std::string> Body(const gen::Request& prepared,
                           const std::vector<std::string>& images) const;

  gen::ModelRoute route_;
  Config config_;
  httpclient::Client client_;
};

}  // namespace pluvo::service::providerconnection::compatibletext
