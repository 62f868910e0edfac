// A synchronous provider call wrapped in three records of the process logger: "generation
// provider request started" before it, then "generation provider request completed" or
// "generation provider request failed", each with the call's identity and, in sanitised
// form, the request or the response (sanitized_records.h). Logging never changes the call:
// the provider's response or error is returned exactly as given.
//
//   PLUVO_ASSIGN_OR_RETURN(generation::Response response,
//                          calllog::GenerateWithProvider(ctx, *provider, "plugin", task.id,
//                                                        request));
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/log.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::service::generation::calllog {

inline constexpr std::string_view kProviderRequestStarted = "generation provider request started";
inline constexpr std::string_view kProviderRequestCompleted =
    "generation provider request completed";
inline constexpr std::string_view kProviderRequestFailed = "generation provider request failed";

// provider (the provider's name), action, task_id, kind, project_id, provider_session_id,
// route_id, family_id, version_id, provider (the request's), model: "provider" twice.
[[nodiscard]] log::Attrs GenerationProviderLogArgs(const generationengine::Provider& provider,
                                                   std::string_view action,
                                                   std::string_view task_id,
                                                   const generationengine::Request& request);

// Calls provider.Generate(ctx, request) between the records. The started record adds
// "request"; the completed one "duration_ms" (whole milliseconds from just before the
// started record) and "response"; the failed one, at warn, "duration_ms" and "error" (the
// error's text as SanitizedLogString gives it).
[[nodiscard]] Result<generationengine::Response> GenerateWithProvider(
    const Context& ctx, generationengine::Provider& provider, std::string_view action,
    std::string_view task_id, const generationengine::Request& request);

// A sanitised form as a log value: objects become groups, lists groups keyed by position
// ("0", "1", ...); null members are left out.
[[nodiscard]] log::Value LogValueFromJSON(const nlohmann::ordered_json& value);

}  // namespace pluvo::service::generation::calllog
