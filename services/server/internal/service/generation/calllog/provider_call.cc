/*
 * Each record starts from the same identity pairs, built afresh by GenerationProviderLogArgs, and
 * then gains what belongs to it alone. Requests and responses reach the log in two steps: the
 * sanitising functions turn them into JSON, and LogValueFromJSON turns that JSON into nested
 * groups. Error text takes a shorter path through SanitizedLogString. The functions share no
 * state, and the provider's own result is never altered on the way back.
 */
#include "services/server/internal/service/generation/calllog/provider_call.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "services/server/internal/service/generation/calllog/sanitized_records.h"
#include "services/server/internal/service/generation/calllog/sanitized_values.h"

namespace pluvo::service::generation::calllog {

namespace {

// The steady clock is not moved by wall-clock adjustments, so the difference cannot go negative.
// The cast truncates: 1.9 ms is reported as 1.
int64_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// The pairs form an ordered list rather than a map, which is why both "provider" entries survive;
// callers append their own pairs after "model".
log::Attrs GenerationProviderLogArgs(const generationengine::Provider& provider,
                                     std::string_view action, std::string_view task_id,
                                     const generationengine::Request& request) {
  return log::Attrs{
      {"provider", provider.Name()},
      {"action", action},
      {"task_id", task_id},
      {"kind", request.kind},
      {"project_id", request.project_id},
      {"provider_session_id", request.provider_session_id},
      {"route_id", request.route_id},
      {"family_id", request.family_id},
      {"version_id", request.version_id},
      {"provider", request.provider},
      {"model", request.model},
  };
}

Result<generationengine::Response> GenerateWithProvider(const Context& ctx,
                                                        generationengine::Provider& provider,
                                                        std::string_view action,
                                                        std::string_view task_id,
                                                        const generationengine::Request& request) {
  // Taken before the started record is built, so the duration includes sanitising and writing that
  // record.
  auto start = std::chrono::steady_clock::now();
  // Held for the whole call, so the outcome goes to the same logger as the started record even if
  // the default is replaced meanwhile.
  log::Logger logger = log::Default();
  // The sanitised forms cost a walk over the whole request: only for records that are kept.
  if (logger.Enabled(log::kInfo)) {
    log::Attrs attrs = GenerationProviderLogArgs(provider, action, task_id, request);
    attrs.push_back({"request", LogValueFromJSON(SanitizedGenerationRequest(request))});
    logger.Info(kProviderRequestStarted, attrs);
  }

  Result<generationengine::Response> result = provider.Generate(ctx, request);

  // Measured before the branch, so both outcomes use the same figure and sanitising the response
  // is not counted.
  int64_t duration_ms = ElapsedMilliseconds(start);
  if (!result.ok()) {
    if (logger.Enabled(log::kWarn)) {
      log::Attrs attrs = GenerationProviderLogArgs(provider, action, task_id, request);
      attrs.push_back({"duration_ms", duration_ms});
      // A provider's error often quotes the signed URL or the headers it was sent.
      attrs.push_back({"error", SanitizedLogString(result.error().Message())});
      logger.Warn(kProviderRequestFailed, attrs);
    }
    // The caller gets the unsanitised error; only the logged copy was cleaned.
    return result;
  }
  if (logger.Enabled(log::kInfo)) {
    log::Attrs attrs = GenerationProviderLogArgs(provider, action, task_id, request);
    attrs.push_back({"duration_ms", duration_ms});
    attrs.push_back({"response", LogValueFromJSON(SanitizedGenerationResponse(*result))});
    logger.Info(kProviderRequestCompleted, attrs);
  }
  return result;
}

// Recurses once per nesting level, so {"a":1,"c":["x",true]} becomes a group holding a=1 and an
// inner group with 0=x and 1=true.
log::Value LogValueFromJSON(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      log::Attrs members;
      for (const auto& [key, member] : value.items()) {
        if (!member.is_null()) members.push_back({key, LogValueFromJSON(member)});
      }
      return log::Value::Group(std::move(members));
    }
    case nlohmann::ordered_json::value_t::array: {
      log::Attrs elements;
      for (size_t i = 0; i < value.size(); ++i) {
        // A skipped null still uses up its position: ["x",null,"y"] gives the keys "0" and "2".
        if (!value[i].is_null())
          elements.push_back({std::to_string(i), LogValueFromJSON(value[i])});
      }
      return log::Value::Group(std::move(elements));
    }
    case nlohmann::ordered_json::value_t::string:
      return log::Value(value.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::boolean:
      return log::Value(value.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return log::Value(value.get<int64_t>());
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, would not fit there.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return log::Value(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return log::Value(value.get<double>());
    // A null passed in directly ends here as an empty value; nulls inside objects and lists were
    // dropped before the recursion.
    default:
      return log::Value();
  }
}

}  // namespace pluvo::service::generation::calllog
