// Credit estimates of image and video requests: the request is checked against the route's
// compiled model, the gateway is asked with exactly the inputs that set the price, and only
// a well-formed answer is passed on (its amount as the gateway wrote it, its expiry at most
// 60 s ahead). Reference videos whose durations the route cannot take are refused locally.
//
//   PLUVO_ASSIGN_OR_RETURN(Estimate price,
//                          quorvel::EstimateCredits(ctx, gated, model, route, request, time));
#pragma once

#include <cstdint>
#include <optional>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/gateway.h"
#include "packages/providers/quorvel/validation.h"

namespace pluvo::providers::quorvel {

inline constexpr int64_t kMaxEstimateAnswerBytes = 16384;

// The gated configuration's estimate of one request on an image or video route.
[[nodiscard]] Result<generationengine::Estimate> EstimateCredits(
    const Context& ctx, const Config& config, const std::optional<RemoteModel>& model,
    const generationengine::ModelRoute& route, const generationengine::EstimateRequest& request);

// Whether the reference videos' durations fit the declaration's policy.
[[nodiscard]] bool ValidEstimateVideoDurations(const VideoSpec& spec,
                                               const generationengine::EstimateRequest& request);

// The number of images a request asks for ("n", 1 when absent).
[[nodiscard]] Result<int> ImageRequestCount(const generationengine::Params& params);

}  // namespace pluvo::providers::quorvel
