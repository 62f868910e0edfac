// Image generation through the gateway: one "POST /images" per requested image, each asking
// for exactly one image under an idempotency key of its own, answers checked whole (ids,
// models, image bytes, usage, batch receipts) and combined into one result. An image request
// whose outcome is open (a lost answer, a gateway 502 to 504, a pending receipt) is fetched
// again from "GET /images/results/<key>" until the recovery window ends; it is never sent
// a second time, and what could not be confirmed is reported as pending, never as done.
//
//   ImageProvider provider(gated_config, route, catalog.Definition(route));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::Response images, provider.Generate(ctx, request));
//   if (images.metadata.count("partial_success")) ShowWhatArrived(images);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel {

inline constexpr int kMaxImagesPerAnswer = 10;
inline constexpr int64_t kMaxImagePromptRunes = 32000;
inline constexpr int64_t kMaxImageBase64Bytes = int64_t{64} << 20;
inline constexpr int64_t kMaxReferenceDataURIBytes = 8000000;

// The message of a stop whose result or charge could not be confirmed.
inline constexpr char kImagesPendingMessage[] =
    "部分图片的生成结果和费用仍待确认，请核对原请求后再操作；未自动重新生成。";

// The provider of one synchronous image route, for one generation.
class ImageProvider final : public generationengine::Provider {
 public:
  // config is the gated configuration; definition is the route's catalog model.
  ImageProvider(Config config, generationengine::ModelRoute route,
                std::optional<RemoteModel> definition);

  [[nodiscard]] Result<generationengine::Response> Generate(
      const Context& ctx, const generationengine::Request& request) override;
  // Image results live only inside the request that produced them.
  [[nodiscard]] Result<generationengine::Response> Get(const Context& ctx,
                                                       const std::string& id) override;
  std::string Name() const override { return kProviderID; }

  // One image request with its idempotency key; an open outcome goes to RecoverImages.
  [[nodiscard]] Result<generationengine::Response> GenerateImages(const Context& ctx,
                                                                  std::string_view expected_subject,
                                                                  std::string_view upstream_model,
                                                                  std::string_view body,
                                                                  int expected_count) const;
  // Polls the result of the key until it is there, is gone, or the window has passed.
  [[nodiscard]] Result<generationengine::Response> RecoverImages(
      const Context& ctx, std::string_view expected_subject, std::string_view upstream_model,
      std::string_view key, std::string_view operation_id, int expected_count) const;

  // The request's parameters and reference count against the catalog model.
  [[nodiscard]] Error ValidateParams(const generationengine::Params& params, int64_t count) const;
  // One reference image as a data URI the catalog model accepts.
  [[nodiscard]] Result<std::string> ImageReference(std::string_view reference) const;

 private:
  Config config_;
  generationengine::ModelRoute route_;
  std::optional<RemoteModel> definition_;
  Gateway gateway_;
};

// One image request of a sequence; ctx carries the request slot.
using OneImage = std::function<Result<generationengine::Response>(const Context& ctx)>;

// Sends count requests one after the other and combines the answers; a failure after the
// first image stops the sequence and is reported in the result's metadata, not as an error.
[[nodiscard]] Result<generationengine::Response> GenerateImageSequence(const Context& ctx,
                                                                       std::string_view model,
                                                                       int count,
                                                                       const OneImage& one);

// Checks the batch receipt of an answer (its JSON object) against the answer's images and
// credits and writes its figures into the result.
[[nodiscard]] Error ApplyImageBatch(generationengine::Response& result, const json::Value& batch,
                                    int expected_count);

// "imggen_" and the first 16 bytes of SHA-256(subject, 0, key) in hexadecimal.
[[nodiscard]] std::string OperationID(std::string_view subject, std::string_view key);

// An answer of "POST /images" or "GET /images/results/<key>" as one result.
[[nodiscard]] Result<generationengine::Response> ImagesResult(std::string_view body,
                                                              std::string_view upstream_model,
                                                              std::string_view operation_id,
                                                              int expected_count);

// The sniffed media type of standard base64 image bytes, checked against a declared type.
[[nodiscard]] Result<std::string> ImageBytes(std::string_view base64,
                                             std::string_view declared_type);

struct InlineImageData {
  std::string mime_type;  // sniffed
  std::string base64;     // the payload as given
};
// A "data:<image type>;base64," URI's sniffed type and payload.
[[nodiscard]] Result<InlineImageData> InlineImage(std::string_view data_uri);

// A 202 receipt: the operation's, still pending, polled at the key's result route.
[[nodiscard]] Error ValidatePending(std::string_view body, std::string_view operation_id,
                                    std::string_view key);

}  // namespace pluvo::providers::quorvel
