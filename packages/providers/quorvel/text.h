// Text generation through the gateway: chat completions, always asked for as a stream of
// server-sent events and read from the live response by the shared strict chat-completions
// reader. The whole answer is the same stream read to its end; a stream that ends early
// never passes as a shorter text.
//
//   TextProvider provider(gated_config, route, catalog_model.subject);
//   PLUVO_ASSIGN_OR_RETURN(auto stream, provider.GenerateTextStream(ctx, request));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::TextStreamEvent event, stream->Recv());
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/providers/protocols/chatinput/chatinput.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel {

inline constexpr int64_t kMaxTextMessageUnits = 262144;
inline constexpr int64_t kMaxTextRequestBytes = int64_t{8} << 20;

// The limits of reference images sent with a text request.
[[nodiscard]] const ::pluvo::providers::protocols::chatinput::ImagePolicy& TextImagePolicy();

// The provider of one text route, for one generation.
class TextProvider final : public generationengine::Provider,
                           public generationengine::TextStreamProvider {
 public:
  // config is the gated configuration; catalog_subject, when not empty, is the account every
  // credential read for this provider must belong to.
  TextProvider(Config config, generationengine::ModelRoute route, std::string catalog_subject = "");

  [[nodiscard]] Result<std::unique_ptr<generationengine::TextStream>> GenerateTextStream(
      const Context& ctx, const generationengine::Request& request) override;
  [[nodiscard]] Result<generationengine::Response> Generate(
      const Context& ctx, const generationengine::Request& request) override;
  // A text answer cannot be fetched again.
  [[nodiscard]] Result<generationengine::Response> Get(const Context& ctx,
                                                       const std::string& id) override;
  std::string Name() const override { return kProviderID; }

 private:
  Config config_;
  generationengine::ModelRoute route_;
  std::string catalog_subject_;
};

// The encoded body of "POST /chat/completions" for a prepared request, or why it cannot be
// sent; also the plug-in's validation of text requests.
[[nodiscard]] Result<std::string> TextRequestBody(const generationengine::Request& request,
                                                  const generationengine::ModelRoute& route);

// The gateway's error table for a text call: "文本" where images say "图片".
[[nodiscard]] Error TextHTTPError(int status, std::string_view body);

// The error of an error event (or of a chunk's error member), from its code or type.
[[nodiscard]] Error TextStreamError(std::string_view data);

}  // namespace pluvo::providers::quorvel
