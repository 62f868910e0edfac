// The models the signed-in account may use, from the gateway's "/models/user", cached per
// base URL and account: a set younger than 60 s is served as it is, a failed fetch is not
// retried for 15 s, and a known set outlives any failure.
//
//   quorvel::AccountModels models;
//   PLUVO_ASSIGN_OR_RETURN(auto ids, models.Available(ctx, access));
//   if (!ids->contains(route.model)) return ErrModelUnavailable();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/modelplugins/pluginapi/contributions.h"

namespace pluvo::providers::quorvel {

using ModelSet = std::set<std::string>;

// What one availability question needs of the caller.
struct ModelAccess {
  std::optional<httpclient::Client> client;  // none: a default client
  std::string base_url;
  // The current access token and subject id.
  std::function<Result<std::pair<std::string, std::string>>(const Context&)> credential;
  // The error given when no usable credential exists.
  std::function<Error()> authentication_required;
};

// The ids (and canonical slugs) of the available items of a "/models/user" answer: an
// object with a "data" list, or a bare list.
[[nodiscard]] Result<ModelSet> ParseAvailableModels(std::string_view body);
// Whether a status word marks a model unavailable ("model_disabled", "下架", ...).
[[nodiscard]] bool UnavailableStatus(std::string_view status);

// The account's available text models as an agent engine may use them, sorted by id, from a
// "/models/user" answer; none without a contribution. One malformed text model fails all.
[[nodiscard]] Result<std::vector<::pluvo::modelplugins::pluginapi::AgentModel>> SelectAgentModels(
    std::string_view body, const ::pluvo::modelplugins::pluginapi::AgentContribution* contribution);

// {"thinkingLevelMap": level -> the account's effort word or null} over the levels "off" to
// "max"; empty when the item lists no efforts.
[[nodiscard]] Result<std::map<std::string, json::Value>> AgentReasoningOptions(
    bool reasoning, const std::optional<std::vector<std::string>>& efforts);

class AccountModels {
 public:
  static constexpr size_t kMaxScopes = 256;
  static constexpr auto kFresh = std::chrono::seconds(60);
  static constexpr auto kBackOff = std::chrono::seconds(15);

  explicit AccountModels(const TimeSource& time = RealTime()) : time_(time) {}

  // The account's available model ids; callers only read the shared set.
  [[nodiscard]] Result<std::shared_ptr<const ModelSet>> Available(const Context& ctx,
                                                                  const ModelAccess& access);

 private:
  struct Scope {
    std::mutex mu;  // held across the fetch: one fetch per account at a time
    std::shared_ptr<const ModelSet> models;
    Clock::time_point fetched_at{};
    Error last_error;
    std::optional<Clock::time_point> failed_at;
  };

  const TimeSource& time_;
  std::mutex mu_;  // guards scopes_ only; never held during a fetch
  std::map<std::string, std::shared_ptr<Scope>> scopes_;
};

}  // namespace pluvo::providers::quorvel
