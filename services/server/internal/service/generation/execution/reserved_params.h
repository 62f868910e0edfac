// The task error codes execution writes into a task's error code, and the parameters a
// provider is handed: a message's own parameters without the server's reserved keys, so a
// client can never smuggle bookkeeping (a result checkpoint, an execution id) to a provider.
//
//   GenerationParams params = ProviderParams(request.params, request.asset_title);
//   task.error_code = std::string(kErrorCodePluginExecutionMissing);
#pragma once

#include <optional>
#include <string_view>

#include "packages/base/error.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::service::generation::execution {

using domain::generationrecords::GenerationParams;

inline constexpr std::string_view kErrorCodePluginSubmissionUnknown = "plugin_submission_unknown";
inline constexpr std::string_view kErrorCodePluginNotSubmitted = "plugin_not_submitted";
inline constexpr std::string_view kErrorCodePluginRouteUnavailable = "plugin_route_unavailable";
inline constexpr std::string_view kErrorCodePluginLegacyExecution = "plugin_legacy_execution";
inline constexpr std::string_view kErrorCodePluginExecutionMissing = "plugin_execution_missing";
inline constexpr std::string_view kErrorCodePluginSyncInterrupted = "plugin_sync_interrupted";
inline constexpr std::string_view kErrorCodePluginResultInvalid = "plugin_result_invalid";

// True for every key under the server's reserved prefix.
[[nodiscard]] bool IsReservedParam(std::string_view key);

// A copy of params without reserved keys.
[[nodiscard]] GenerationParams WithoutReservedParams(const GenerationParams& params);

// The parameters of a provider request built from a message: the message's parameters
// without reserved keys, plus the trimmed asset title when there is one.
[[nodiscard]] GenerationParams ProviderParams(const GenerationParams& message_params,
                                              std::string_view asset_title);

// Keeps a synchronous run's provider request in the task's params until the run's call starts.
[[nodiscard]] Error KeepUnsentRequest(GenerationParams& params,
                                      const generationengine::Request& request);

// The request kept by KeepUnsentRequest; none when there is none or it cannot be read.
[[nodiscard]] std::optional<generationengine::Request> UnsentRequest(
    const GenerationParams& params);

}  // namespace pluvo::service::generation::execution
