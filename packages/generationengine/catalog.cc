/*
 * Turns a route's execution budget and the request's parameters into a timeout, and checks budgets
 * and concurrency kinds. It also derives queue policies from a catalog's routes and converts
 * status times to and from JSON. A missing or invalid budget gives a fixed fallback timeout, not
 * an error.
 */
#include "packages/generationengine/catalog.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/format.h"
#include "packages/base/json_stream.h"
#include "packages/generationengine/param_values.h"

namespace pluvo::generationengine {
namespace {

constexpr int64_t kMaxBudgetSeconds = 86400;
constexpr size_t kMaxCountParamBytes = 100;
constexpr size_t kMaxCounts = 32;
constexpr int64_t kMaxCount = 1024;
constexpr auto kFallbackTimeout = std::chrono::seconds(1000);

// An integer, a real or a JSON number kept as text; anything else counts as 0.
double CountValue(const json::Value& value) {
  if (value.is_null()) return 0;
  const auto& tree = value.get();
  if (tree.is_string()) return ParseJSONNumberText(tree.get_ref<const std::string&>()).value_or(0);
  if (tree.is_number()) return ParamFloatValue(value).value_or(0);
  return 0;
}

}  // namespace

Error ExecutionBudget::Validate() const {
  // The last test requires count_param and counts to be both set or both empty.
  if (seconds < 1 || seconds > kMaxBudgetSeconds || count_param.size() > kMaxCountParamBytes ||
      counts.size() > kMaxCounts || count_param.empty() != counts.empty()) {
    return Error("invalid execution budget");
  }
  for (int64_t count : counts) {
    // Dividing the limit avoids an overflowing product, and count < 1 is tested first, so there is
    // no division by zero. With a count of 4, 21600 seconds pass and 21601 fail.
    if (count < 1 || count > kMaxCount || seconds > kMaxBudgetSeconds / count) {
      return Error("execution budget exceeds host limit");
    }
  }
  return Error();
}

std::chrono::nanoseconds ExecutionBudget::Timeout(const Params& params) const {
  if (Validate()) return kFallbackTimeout;
  int64_t multiple = 1;
  if (auto it = params.find(count_param); it != params.end()) {
    double count = CountValue(it->second);
    // The range test comes before the cast below, which keeps the cast defined; NaN fails it and
    // 2.5 fails the trunc test.
    if (count >= 1 && count <= kMaxCount && count == std::trunc(count)) {
      for (int64_t listed : counts) {
        if (listed == static_cast<int64_t>(count)) multiple = listed;
      }
    }
  }
  // With 60 seconds and counts {1, 2, 4}, a request for 2 gets 120 s; an unlisted 3 keeps the
  // multiple 1 and gets 60 s.
  return std::chrono::seconds(seconds * multiple);
}

std::chrono::nanoseconds ExecutionTimeout(const std::optional<ExecutionBudget>& budget,
                                          const Params& params) {
  return budget ? budget->Timeout(params) : kFallbackTimeout;
}

Error ValidateConcurrencyKinds(const std::vector<Kind>& kinds) {
  // The views point into kinds, which outlives this set.
  std::set<std::string_view> seen;
  for (const Kind& kind : kinds) {
    if (!IsKnownKind(kind) || !seen.insert(kind).second) {
      return Errorf("invalid or duplicate concurrency kind %q", kind);
    }
  }
  return Error();
}

std::map<std::string, RouteQueuePolicy> MediaQueuePolicies(const ModelCatalog& catalog, int limit) {
  std::map<std::string, RouteQueuePolicy> policies;
  for (const ModelRoute& route : catalog.routes) {
    if (route.kind != kKindImage && route.kind != kKindVideo) continue;
    RouteQueuePolicy policy;
    if (limit == 0) {
      policy.limit_mode = std::string(kLimitModeUnlimited);
    } else {
      policy.limit_mode = std::string(kLimitModeLimited);
      policy.max_concurrent = limit;
    }
    // If two routes share an id, the later one's policy wins.
    policies[route.id] = std::move(policy);
  }
  return policies;
}

}  // namespace pluvo::generationengine

namespace pluvo::json {
namespace {
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
}

void Codec<generationengine::StatusTime>::Write(Writer& w, const generationengine::StatusTime& v) {
  if (v.time.IsZero()) return w.String(kZeroTimeText);
  w.String(FormatRFC3339Nano(v.time));
}

void Codec<generationengine::StatusTime>::Read(Reader& r, generationengine::StatusTime* v) {
  if (r.Peek() != Kind::kString) return r.Mismatch("string");
  std::string text = r.ReadString();
  // Empty text also reads as the zero time. On a type mismatch or a parse error, v keeps its old
  // value.
  if (text == kZeroTimeText || text.empty()) {
    v->time = Time();
    return;
  }
  Result<Time> parsed = ParseRFC3339(text);
  if (!parsed.ok()) return r.Fail(parsed.error());
  v->time = *parsed;
}

}  // namespace pluvo::json
