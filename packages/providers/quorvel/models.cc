/*
 * Turns the gateway's model list into a cached set of usable ids per account, and into model
 * descriptions for an agent engine. AccountModels::Available checks the credential, finds the
 * scope for the base URL and subject, and under that scope's lock answers from memory or runs
 * Fetch, whose body goes through ParseAvailableModels. SelectAgentModels works on a body its
 * caller already holds and touches neither the cache nor the network. Both paths use the same flag
 * and status checks, so they agree on which items are unavailable. In both, a badly typed item
 * fails the whole list, while an unavailable one is skipped.
 */
#include "packages/providers/quorvel/models.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/format.h"
#include "packages/base/http_capped_body.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/manifest.h"

namespace pluvo::providers::quorvel {
namespace {

constexpr int64_t kMaxModelListBytes = int64_t{1} << 20;
// 4 << 20 is 4,194,304 bytes; a body of exactly that size is still accepted.
constexpr size_t kMaxAgentModelListBytes = size_t{4} << 20;
// Stands in for a declared context window of 0, and so also caps that model's max_tokens.
constexpr int64_t kDefaultContextWindow = 32000;

// One item of the account's model list as the agent selection reads it.
struct AgentItem {
  std::string id;
  std::string name;
  // Absent for items that are not generation models; the selection skips those and does not fail
  // on them.
  std::optional<ManifestModel> generation;
  // Absent and empty differ: no list means no options, an empty list is an error.
  std::optional<std::vector<std::string>> reasoning_efforts;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &AgentItem::id), json::Field("name", &AgentItem::name),
                      json::Field("generation", &AgentItem::generation),
                      json::Field("reasoning_efforts", &AgentItem::reasoning_efforts));
};
constexpr auto kFetchTimeout = std::chrono::seconds(10);

// Calling an empty std::function would throw, so a caller that set no hook gets a fixed error.
Error AuthenticationRequired(const ModelAccess& access) {
  if (!access.authentication_required) return Error("Quorvel 模型规则未装配");
  return access.authentication_required();
}

// True only when the key is present as a boolean equal to value. A missing "enabled" is therefore
// not read as false.
bool FlagIs(const nlohmann::ordered_json& item, const char* key, bool value) {
  auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>() == value;
}

// An item is available unless something says otherwise: {"id":"a"} passes, and one bad flag or one
// bad status among the five keys is enough to exclude it.
bool ItemAvailable(const nlohmann::ordered_json& item) {
  if (FlagIs(item, "disabled", true) || FlagIs(item, "hidden", true) ||
      FlagIs(item, "enabled", false) || FlagIs(item, "available", false) ||
      FlagIs(item, "visible", false)) {
    return false;
  }
  for (const char* key : {"status", "route_status", "channel_status", "model_status", "state"}) {
    auto it = item.find(key);
    if (it != item.end() && it->is_string() && UnavailableStatus(it->get<std::string>())) {
      return false;
    }
  }
  return true;
}

// A text member, or "" when absent; a member of another type makes the item undecodable.
bool TextMember(const nlohmann::ordered_json& item, const char* key, std::string* out) {
  auto it = item.find(key);
  // Leaves *out untouched, so the caller must pass in an empty string for "absent" to read as "".
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Has to run before ItemAvailable, which ignores members of the wrong type: "enabled":"false"
// would otherwise count as available. Null is treated as absent.
bool FlagsAndStatusesWellTyped(const nlohmann::ordered_json& item) {
  for (const char* key : {"enabled", "disabled", "available", "hidden", "visible"}) {
    auto it = item.find(key);
    if (it != item.end() && !it->is_null() && !it->is_boolean()) return false;
  }
  for (const char* key : {"status", "route_status", "channel_status", "model_status", "state"}) {
    auto it = item.find(key);
    if (it != item.end() && !it->is_null() && !it->is_string()) return false;
  }
  return true;
}

std::optional<ModelSet> SetFromItems(const nlohmann::ordered_json& items) {
  if (!items.is_array()) return std::nullopt;
  ModelSet set;
  for (const auto& item : items) {
    if (!item.is_object() || !FlagsAndStatusesWellTyped(item)) return std::nullopt;
    std::string id, slug;
    if (!TextMember(item, "id", &id) || !TextMember(item, "canonical_slug", &slug)) {
      return std::nullopt;
    }
    // Comes after the type checks, so even an unavailable item must be well formed.
    if (!ItemAvailable(item)) continue;
    // Either name may later be looked up, so both go in; the set merges them when they are equal,
    // and blank ones are dropped.
    for (const std::string& name : {id, slug}) {
      std::string trimmed = strings::TrimSpaceCopy(name);
      if (!trimmed.empty()) set.insert(std::move(trimmed));
    }
  }
  return set;
}

Result<ModelSet> Fetch(const Context& parent, const httpclient::Client& client,
                       const std::string& base_url, const std::string& token) {
  // The ten-second limit sits on a derived context. The parent stays live when it expires, which
  // lets Available tell a slow gateway from a caller that gave up.
  auto [ctx, cancel] = WithTimeout(parent, kFetchTimeout);
  httpclient::Request request{.method = "GET", .url = base_url + "/models/user"};
  request.headers.Set("Accept", "application/json");
  request.headers.Set("Authorization", "Bearer " + token);
  request.headers.Set("User-Agent", "quorvel-pluvo");
  request.max_response_bytes = 0;
  std::string body;
  int status = 0;
  // A value of its own, so that hitting the cap can be told from other stream errors.
  const Error cut = Sentinel("model list cut at its cap");
  Result<httpclient::Response> got = client.Stream(
      ctx, request,
      httpclient::CappedBody(&status, &body, static_cast<size_t>(kMaxModelListBytes), cut));
  cancel();
  // Hitting the cap is not reported as a transport error. An oversized 503 still yields its HTTP
  // status below, and a 2xx list cut in the middle of its JSON fails in the parser.
  if (!got.ok() && !Is(got.error(), cut)) {
    if (Is(got.error(), httpclient::ErrInvalidRequest())) {
      return Errorf("creating quorvel model catalog request: %w", got.error());
    }
    // A nonzero status means the answer had begun, so the failure was in reading it and not in
    // reaching the gateway.
    if (status != 0) return Errorf("reading quorvel model catalog: %w", got.error());
    return Errorf("fetching quorvel model catalog: %w", got.error());
  }
  if (status < 200 || status > 299) {
    return Error(Sprintf("Quorvel model catalog returned HTTP %d", status));
  }
  PLUVO_ASSIGN_OR_RETURN(ModelSet set, ParseAvailableModels(body));
  // An empty list counts as a failure, so it takes the back-off path in Available and never
  // replaces a known set.
  if (set.empty()) return Error("quorvel model catalog returned no models");
  return set;
}

Error InvalidEfforts() { return Error("invalid account model reasoning efforts"); }

}  // namespace

// Builds the map by starting with null at each level and filling in the words the account offers.
// {"none","low"} gives off:"none", low:"low" and null for the other five.
Result<std::map<std::string, json::Value>> AgentReasoningOptions(
    bool reasoning, const std::optional<std::vector<std::string>>& efforts) {
  if (!efforts) return std::map<std::string, json::Value>();
  // There are seven levels and repeats are refused, so a longer list cannot be valid.
  if (!reasoning || efforts->empty() || efforts->size() > 7) return InvalidEfforts();
  static const char* const kLevels[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
  nlohmann::ordered_json levels = nlohmann::ordered_json::object();
  for (const char* level : kLevels) levels[level] = nullptr;
  std::set<std::string> seen;
  bool all_none = true;
  for (const std::string& word : *efforts) {
    // The account's "none" is stored under the level "off". The word "off" itself is refused
    // below, so two words can never land on one level.
    const std::string level = word == "none" ? "off" : word;
    if (!levels.contains(level) || word == "off" || !seen.insert(word).second) {
      return InvalidEfforts();
    }
    all_none = all_none && word == "none";
    levels[level] = word;
  }
  // Repeats are already refused, so this catches exactly {"none"}: a reasoning model must offer
  // some level besides off.
  if (all_none) return InvalidEfforts();
  return std::map<std::string, json::Value>{{"thinkingLevelMap", json::Value(std::move(levels))}};
}

Result<std::vector<::pluvo::modelplugins::pluginapi::AgentModel>> SelectAgentModels(
    std::string_view body,
    const ::pluvo::modelplugins::pluginapi::AgentContribution* contribution) {
  using ::pluvo::modelplugins::pluginapi::AgentModel;
  // Decided before the body is looked at, so a malformed body is no error here.
  if (contribution == nullptr) return std::vector<AgentModel>();
  const Error invalid("invalid account model catalog");
  if (body.size() > kMaxAgentModelListBytes) return invalid;
  Result<json::Value> parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->get().is_object()) return invalid;
  auto data = parsed->get().find("data");
  // Unlike ParseAvailableModels, this accepts no bare list.
  if (data == parsed->get().end() || !data->is_array()) return invalid;

  std::vector<AgentModel> models;
  std::set<std::string> kept;
  for (const nlohmann::ordered_json& raw : *data) {
    AgentItem item;
    // The flags are checked on the raw item because AgentItem does not carry them, which is also
    // why unknown fields must be allowed. Items of other kinds are decoded too, before the skip
    // below.
    if (!raw.is_object() || !FlagsAndStatusesWellTyped(raw) ||
        json::UnmarshalComplete(raw.dump(), &item, {.allow_unknown_fields = true})) {
      return invalid;
    }
    if (!item.generation || item.generation->kind != "text" || !ItemAvailable(raw)) continue;
    // Only items that passed the skip are recorded, so an unavailable copy of an id does not make
    // it a duplicate.
    if (!ValidCatalogID(item.id) || !kept.insert(item.id).second) {
      return Error("invalid or duplicate account model");
    }
    const ManifestModel& generation = *item.generation;
    if (generation.id != item.id) return Error("model identity mismatch");
    PLUVO_TRY(CompileModel(generation).error());
    const TextBlock& text = *generation.text;  // compiling guarantees the text block
    PLUVO_ASSIGN_OR_RETURN(auto options,
                           AgentReasoningOptions(text.reasoning, item.reasoning_efforts));
    AgentModel model{.family_id = generation.family_id, .id = item.id, .name = generation.label};
    std::string name = strings::TrimSpaceCopy(item.name);
    // A label that merely repeats the id tells a user nothing, so the item's own name replaces it
    // unless blank.
    if (generation.label == item.id && !name.empty()) model.name = std::move(name);
    model.input = {"text"};
    if (generation.references.max_images > 0) model.input.push_back("image");
    model.reasoning = text.reasoning;
    model.context_window = text.context_window == 0 ? kDefaultContextWindow : text.context_window;
    // Output can't exceed the window: a window of 4000 with max_tokens 8192 gives 4000, while a
    // window of 0 becomes 32000 and leaves 8192.
    model.max_tokens = std::min(model.context_window, text.max_tokens);
    model.options = std::move(options);
    models.push_back(std::move(model));
  }
  // Ids are unique by now, so the order is fully determined although std::sort is not stable.
  std::sort(models.begin(), models.end(),
            [](const AgentModel& a, const AgentModel& b) { return a.id < b.id; });
  return models;
}

// Looks for each listed word anywhere in the lowered status, so "Model-Disabled" matches
// "disabled". A blank status says nothing and leaves the item available.
bool UnavailableStatus(std::string_view status) {
  std::string text = strings::ToLower(strings::TrimSpace(status));
  if (text.empty()) return false;
  static const char* const kWords[] = {
      "disabled", "disable", "unavailable", "inactive", "hidden", "offline", "closed", "deleted",
      "removed",  "blocked", "停用",        "禁用",     "隐藏",   "不可用",  "关闭",   "下架"};
  for (const char* word : kWords) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<ModelSet> ParseAvailableModels(std::string_view body) {
  Result<json::Value> parsed = json::Parse(body);
  if (parsed.ok()) {
    const nlohmann::ordered_json& tree = parsed->get();
    if (tree.is_object()) {
      auto data = tree.find("data");
      // A null "data" is treated like a missing one and ends in the decoding error; an empty array
      // succeeds with an empty set.
      if (data != tree.end() && !data->is_null()) {
        if (std::optional<ModelSet> set = SetFromItems(*data)) return *set;
      }
    } else if (std::optional<ModelSet> set = SetFromItems(tree)) {
      return *set;
    }
  }
  return Error("decoding quorvel model catalog");
}

Result<std::shared_ptr<const ModelSet>> AccountModels::Available(const Context& ctx,
                                                                 const ModelAccess& access) {
  if (!access.credential) return AuthenticationRequired(access);
  std::string base(strings::TrimRight(strings::TrimSpace(access.base_url), "/"));
  if (base.empty()) return Error("quorvel generation base URL is not configured");
  Result<std::pair<std::string, std::string>> credential = access.credential(ctx);
  if (!credential.ok()) return AuthenticationRequired(access);
  std::string token = strings::TrimSpaceCopy(credential->first);
  std::string subject = strings::TrimSpaceCopy(credential->second);
  if (token.empty() || subject.empty()) {
    // Wrapping with %w keeps the sign-in error recognisable to callers that test for it.
    return Errorf("%w: Quorvel desktop session is incomplete", AuthenticationRequired(access));
  }

  std::shared_ptr<Scope> scope;
  {
    std::lock_guard lock(mu_);
    // The zero byte keeps base and subject apart, so "a"+"bc" and "ab"+"c" get different keys. The
    // token is left out: a renewed one keeps the cached set.
    std::string key = base + std::string(1, '\0') + subject;
    auto it = scopes_.find(key);
    if (it == scopes_.end()) {
      // Drops the scope with the smallest key, not the oldest. A call still using it holds its own
      // shared_ptr, so the scope outlives its removal from the map.
      if (scopes_.size() >= kMaxScopes) scopes_.erase(scopes_.begin());
      it = scopes_.emplace(std::move(key), std::make_shared<Scope>()).first;
    }
    scope = it->second;
  }

  // Taken after mu_ is released, so a slow fetch for one account does not hold up others.
  std::lock_guard lock(scope->mu);
  // Read once the lock is held: a caller that waited behind a fetch then measures against the
  // result of that fetch.
  const Clock::time_point now = time_.Now();
  if (scope->models && now - scope->fetched_at < kFresh) return scope->models;
  // During the back-off an old set of any age is preferred to the stored error.
  if (scope->failed_at && now - *scope->failed_at < kBackOff) {
    if (scope->models) return scope->models;
    return scope->last_error;
  }
  Result<ModelSet> fetched =
      Fetch(ctx, access.client ? *access.client : httpclient::Client(), base, token);
  if (!fetched.ok() && ctx.Done()) {
    // The caller's own request ended: that says nothing of the gateway, so the next caller
    // asks again instead of getting this caller's cancellation for the back-off time.
    if (scope->models) return scope->models;
    return fetched.error();
  }
  if (!fetched.ok()) {
    scope->last_error = fetched.error();
    scope->failed_at = now;
    if (scope->models) {
      auto age = std::chrono::round<std::chrono::seconds>(now - scope->fetched_at);
      log::Default().Warn(
          "quorvel model catalog refresh failed; serving cached catalog",
          {{"error", fetched.error().Message()}, {"cache_age", log::DurationText(age)}});
      return scope->models;
    }
    log::Default().Warn("quorvel model catalog fetch failed",
                        {{"error", fetched.error().Message()}});
    return fetched.error();
  }
  // A new object is published and the old one is never changed, so callers still reading the
  // earlier set are unaffected.
  scope->models = std::make_shared<const ModelSet>(std::move(*fetched));
  scope->fetched_at = now;
  scope->failed_at.reset();
  scope->last_error = Error();
  return scope->models;
}

}  // namespace pluvo::providers::quorvel
