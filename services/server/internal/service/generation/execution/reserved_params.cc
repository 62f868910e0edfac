/*
 * Separates the server's bookkeeping from the params a client sends, using a key prefix as the
 * only test. Both functions that prepare params work on copies, so the stored message keeps its
 * reserved entries. The other pair stores a whole provider request as a JSON value under one key
 * of a task's params and reads it back.
 */
#include "services/server/internal/service/generation/execution/reserved_params.h"

#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"

namespace pluvo::service::generation::execution {

namespace dg = domain::generationrecords;

bool IsReservedParam(std::string_view key) {
  // A key shorter than the prefix yields a shorter piece and compares unequal, so the empty key
  // needs no check of its own.
  return key.substr(0, dg::kReservedParamPrefix.size()) == dg::kReservedParamPrefix;
}

GenerationParams WithoutReservedParams(const GenerationParams& params) {
  GenerationParams out;
  for (const auto& [key, value] : params) {
    if (!IsReservedParam(key)) out.emplace(key, value);
  }
  return out;
}

GenerationParams ProviderParams(const GenerationParams& message_params,
                                std::string_view asset_title) {
  GenerationParams out = WithoutReservedParams(message_params);
  std::string title = strings::TrimSpaceCopy(asset_title);
  if (!title.empty()) {
    // Added after the filtering, which would otherwise remove it, and which has already dropped
    // any title the client sent under this key.
    out[std::string(dg::kParamAssetTitle)] = json::Value(nlohmann::ordered_json(title));
  }
  return out;
}

Error KeepUnsentRequest(GenerationParams& params, const generationengine::Request& request) {
  // Both steps return early on failure, so params is changed only once the whole request has been
  // converted.
  PLUVO_ASSIGN_OR_RETURN(std::string text, json::MarshalChecked(request));
  PLUVO_ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
  params[std::string(dg::kParamPluginRequest)] = std::move(value);
  return Error();
}

std::optional<generationengine::Request> UnsentRequest(const GenerationParams& params) {
  auto it = params.find(std::string(dg::kParamPluginRequest));
  if (it == params.end() || !it->second.get().is_object()) return std::nullopt;
  generationengine::Request request;
  // A value that is an object but does not decode as a request is reported as absent, with the
  // error dropped.
  if (json::Unmarshal(it->second.get().dump(), &request)) return std::nullopt;
  return request;
}

}  // namespace pluvo::service::generation::execution
