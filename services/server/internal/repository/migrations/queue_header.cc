/*
 * Converts stored execution payloads from format 2 to format 3, then gives format 3 payloads a
 * route-level queue where a frozen rule lists their route. Both conversions decode the payload
 * into a struct for the checks and separately into a member map, which is edited and written back,
 * so members the structs do not name survive. PassesFormat2Check guards both steps; the step to 12
 * rebuilds a format 2 payload from its input to run it again. The caller loads the rule table
 * first and passes it in. Failures are returned as errors, and no state is kept between calls.
 */
#include "services/server/internal/repository/migrations/queue_header.h"

#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "services/server/internal/repository/migrations/frozen_files.h"
#include "services/server/internal/repository/migrations/json_text.h"

namespace pluvo::repository::migrations {

namespace {

// The payload structs name only the members the checks read, so stored payloads with further
// members must still decode. The rule file is decoded without this option.
constexpr json::DecodeOptions kLenientHeader{.allow_unknown_fields = true};
constexpr size_t kMaxQueueExecutionBytes = 268'435'456;  // payload, result and pending together
// Applies to the raw request text inside a queued execution's pending text; exactly 8 MiB still
// passes.
constexpr size_t kMaxRequestBytes = 8'388'608;
constexpr size_t kMaxExecutionIDBytes = 80;
constexpr int64_t kMaxQueueLimit = 128;

// Every failed rule of a conversion gives the same text, so the message does not tell which rule
// failed.
const char kCorruptV2[] = "unsupported or corrupt v2 execution; original data preserved";
const char kCorruptV3[] = "unsupported or corrupt v3 execution; original data preserved";

// The payload members format 2 was checked on, as release 11 read them.
struct ExecutionRefV11 {
  std::string plugin_id;
  std::string route_id;
  std::string target_id;
  std::string provider_task_id;
  int64_t state_version = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &ExecutionRefV11::plugin_id),
                      json::Field("routeId", &ExecutionRefV11::route_id),
                      json::Field("targetId", &ExecutionRefV11::target_id),
                      json::Field("providerTaskId", &ExecutionRefV11::provider_task_id),
                      json::Field("stateVersion", &ExecutionRefV11::state_version));
};

// A format 2 queue may not name a route; route_id is decoded only so that such a queue can be
// refused.
struct ExecutionQueueV11 {
  std::string plugin_id;
  std::string target_id;
  std::string route_id;
  int64_t limit = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &ExecutionQueueV11::plugin_id),
                      json::Field("targetId", &ExecutionQueueV11::target_id),
                      json::Field("routeId", &ExecutionQueueV11::route_id),
                      json::Field("limit", &ExecutionQueueV11::limit));
};

// The zero and empty defaults of the required members are values the check refuses, so a missing
// revision or attempt id fails like a bad one.
struct ExecutionPayloadV11 {
  int64_t version = 0;
  std::string id;
  std::string attempt_id;
  std::string request_hash;
  std::string status;
  std::string remote_settled;
  uint64_t revision = 0;
  uint64_t queue_order = 0;
  bool slot_held = false;
  ExecutionRefV11 ref;
  ExecutionQueueV11 queue;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &ExecutionPayloadV11::version),
                      json::Field("id", &ExecutionPayloadV11::id),
                      json::Field("attemptId", &ExecutionPayloadV11::attempt_id),
                      json::Field("requestHash", &ExecutionPayloadV11::request_hash),
                      json::Field("status", &ExecutionPayloadV11::status),
                      json::Field("remoteSettled", &ExecutionPayloadV11::remote_settled),
                      json::Field("revision", &ExecutionPayloadV11::revision),
                      json::Field("queueOrder", &ExecutionPayloadV11::queue_order),
                      json::Field("slotHeld", &ExecutionPayloadV11::slot_held),
                      json::Field("ref", &ExecutionPayloadV11::ref),
                      json::Field("queue", &ExecutionPayloadV11::queue));
};

struct PendingSubmissionV11 {
  std::string fingerprint;
  // Kept as raw text because the request hash is taken over these exact bytes; writing the request
  // out again could change them.
  json::Raw request;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("fingerprint", &PendingSubmissionV11::fingerprint),
                      json::Field("request", &PendingSubmissionV11::request));
};

// The members of the generation request record that the check reads.
struct GenerationRequestV11 {
  std::string route_id;
  bool params_resolved = false;
  json::Value options;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("RouteID", &GenerationRequestV11::route_id),
                      json::Field("ParamsResolved", &GenerationRequestV11::params_resolved),
                      json::Field("Options", &GenerationRequestV11::options));
};

// Ref and queue share one type because the step to 12 compares them member by member. The other
// members are checked through the format 2 structs.
struct ExecutionHeaderV12 {
  struct Ref {
    std::string plugin_id;
    std::string route_id;
    std::string target_id;
    static constexpr auto kJsonFields = std::make_tuple(json::Field("pluginId", &Ref::plugin_id),
                                                        json::Field("routeId", &Ref::route_id),
                                                        json::Field("targetId", &Ref::target_id));
  };
  int64_t version = 0;
  Ref ref;
  Ref queue;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &ExecutionHeaderV12::version),
                      json::Field("ref", &ExecutionHeaderV12::ref),
                      json::Field("queue", &ExecutionHeaderV12::queue));
};

struct QueueRuleFileV12 {
  std::string plugin_id;
  std::string route_id;
  int64_t limit = 0;
  bool preserve_limit = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pluginId", &QueueRuleFileV12::plugin_id),
                      json::Field("routeId", &QueueRuleFileV12::route_id),
                      json::Field("limit", &QueueRuleFileV12::limit),
                      json::Field("preserveLimit", &QueueRuleFileV12::preserve_limit));
};

// ScanValue gives the end of the first value, and only JSON whitespace may follow it: "{}" with a
// newline passes, "{} {}" does not.
bool ValidJSON(std::string_view text) {
  Result<size_t> end = json::ScanValue(text);
  if (!end.ok()) return false;
  for (size_t i = *end; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// One to 80 bytes of ASCII letters, digits, "_" and "-"; "exec/1" fails at the slash.
bool ValidExecutionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxExecutionIDBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string PayloadDigest(std::string_view result, std::string_view pending) {
  std::string data(result);
  // The zero byte marks where the result ends. Without it, result "ab" with pending "c" would hash
  // the same as "a" with "bc".
  data.push_back('\0');
  data.append(pending);
  return crypto::Sha256Hex(data);
}

// Null, {} and [] count as empty; {"n":2} does not, and neither does a scalar such as "" or 0.
bool EmptyOptions(const json::Value& options) {
  if (options.is_null()) return true;
  const nlohmann::ordered_json& tree = options.get();
  return (tree.is_object() || tree.is_array()) && tree.empty();
}

// Conditions 1 to 8 of the frozen format 2 check.
bool PassesFormat2Check(std::string_view id, std::string_view payload, std::string_view digest,
                        std::string_view result, std::string_view pending) {
  if (payload.size() + result.size() + pending.size() > kMaxQueueExecutionBytes) return false;
  // The digest covers the result and pending text but not the payload, which is why a payload can
  // be converted without a new digest.
  if (digest != PayloadDigest(result, pending)) return false;
  if (!result.empty() && !ValidJSON(result)) return false;

  ExecutionPayloadV11 p;
  if (json::UnmarshalComplete(payload, &p, kLenientHeader)) return false;
  // The id stored beside the payload must equal the one inside it. The request hash is checked
  // only for its length here; its value is compared for queued executions alone.
  if (p.version != 2 || p.id != id || !ValidExecutionID(id) || p.revision == 0 ||
      p.queue_order == 0 || p.attempt_id.empty() || p.request_hash.size() != 64 ||
      p.ref.state_version < 1 || p.ref.route_id.empty() || p.ref.plugin_id.empty()) {
    return false;
  }
  // With target "t9" in ref, a queue target of "t9" or none passes and "t1" fails. The limit may
  // be 0 to 128, both included.
  if (!p.queue.route_id.empty() || p.queue.plugin_id != p.ref.plugin_id ||
      (!p.queue.target_id.empty() && p.queue.target_id != p.ref.target_id) || p.queue.limit < 0 ||
      p.queue.limit > kMaxQueueLimit) {
    return false;
  }
  if (p.status == "queued") {
    // A queued execution has not been sent yet: it holds no slot, has no provider task, and must
    // carry its request in the pending text. An empty pending text fails the decode below.
    if (p.slot_held || !p.ref.provider_task_id.empty()) return false;
    PendingSubmissionV11 submission;
    if (json::UnmarshalComplete(pending, &submission, kLenientHeader)) return false;
    if (submission.fingerprint.size() != 64) return false;
    const std::string& request = submission.request.text();
    if (request.size() > kMaxRequestBytes) return false;
    GenerationRequestV11 r;
    if (request.empty() || json::UnmarshalComplete(request, &r, kLenientHeader)) return false;
    // The request must name the same route as the payload's ref, and its parameters must still be
    // unresolved.
    if (r.route_id != p.ref.route_id || r.params_resolved || !EmptyOptions(r.options)) return false;
    if (crypto::Sha256Hex(request) != p.request_hash) return false;
  } else if (p.status == "submitting") {
    // Submitting needs a slot but no provider task id; running needs both.
    if (!p.slot_held) return false;
  } else if (p.status == "running") {
    if (!p.slot_held || p.ref.provider_task_id.empty()) return false;
  } else if (p.status == "completed" || p.status == "failed") {
    if (p.slot_held) return false;
  } else if (p.status != "unknown" && p.status != "canceled") {
    // Unknown and canceled pass with or without a slot. Any other status, the empty one included,
    // is refused.
    return false;
  }
  if (p.status != "queued" && !pending.empty()) return false;
  // A settled execution may not hold a slot, so "canceled" with a slot passes only while
  // remote_settled is empty.
  if (!p.remote_settled.empty() &&
      (p.slot_held || (p.remote_settled != "observed" && p.remote_settled != "operator"))) {
    return false;
  }
  return true;
}

// The queue member as an object; nothing when it is absent, null or no object.
std::optional<JSONMembers> QueueMembers(const JSONMembers& payload) {
  auto it = payload.find("queue");
  if (it == payload.end() || IsAbsentOrNull(it->second)) return std::nullopt;
  Result<JSONMembers> queue = ReadJSONObject(it->second);
  if (!queue.ok()) return std::nullopt;
  return std::move(queue).value();
}

}  // namespace

Result<ModelQueueRulesByRoute> ModelQueueRulesV12() {
  std::optional<std::string_view> data = FrozenFile("testdata/model-queues-v12.json");
  if (!data) return Error("frozen file testdata/model-queues-v12.json is not embedded");
  std::vector<QueueRuleFileV12> list;
  PLUVO_TRY(json::UnmarshalComplete(*data, &list));
  ModelQueueRulesByRoute rules;
  for (const QueueRuleFileV12& r : list) {
    if (r.plugin_id.empty() || r.route_id.empty() || r.limit < 0 || r.limit > kMaxQueueLimit) {
      return Error("invalid v12 model queue rules");
    }
    // emplace leaves an existing entry alone and reports inserted as false, so a repeated key
    // refuses the whole list rather than letting one rule win.
    auto [it, inserted] =
        rules.emplace(std::make_pair(r.plugin_id, r.route_id),
                      ModelQueueRuleV12{r.plugin_id, r.route_id, r.limit, r.preserve_limit});
    if (!inserted) return Error("invalid v12 model queue rules");
  }
  return rules;
}

Result<std::string> UpgradeQueueHeaderV11(std::string_view id, std::string_view payload,
                                          std::string_view digest, std::string_view result,
                                          std::string_view pending) {
  if (!PassesFormat2Check(id, payload, digest, result, pending)) return Error(kCorruptV2);
  ExecutionPayloadV11 typed;
  // The check keeps its decoded payload to itself, so the members needed below are decoded again.
  PLUVO_TRY(json::UnmarshalComplete(payload, &typed, kLenientHeader));
  Result<JSONMembers> members = ReadJSONObject(payload);
  if (!members.ok()) return Error(kCorruptV2);
  (*members)["version"] = "3";
  const std::string& route = typed.ref.route_id;
  // Only these two routes get a route-level queue in this step, and their stored limit is
  // replaced: 2 becomes 1 for the first and 0 for the vip route. Other payloads change in version
  // alone.
  if (typed.ref.plugin_id == "jimeng" &&
      (route == "jimeng.seedance-2.0" || route == "jimeng.seedance-2.0-vip")) {
    std::optional<JSONMembers> queue = QueueMembers(*members);
    if (!queue) return Error(kCorruptV2);
    (*queue)["routeId"] = JSONString(route);
    // With no target in ref, the queue's own targetId member stays as it was, absent or empty.
    if (!typed.ref.target_id.empty()) (*queue)["targetId"] = JSONString(typed.ref.target_id);
    (*queue)["limit"] = route == "jimeng.seedance-2.0" ? "1" : "0";
    (*members)["queue"] = WriteJSONObject(*queue);
  }
  return WriteJSONObject(*members);
}

Result<std::string> UpgradeQueueHeaderV12(std::string_view id, std::string_view payload,
                                          std::string_view digest, std::string_view result,
                                          std::string_view pending,
                                          const ModelQueueRulesByRoute& rules) {
  ExecutionHeaderV12 header;
  if (json::UnmarshalComplete(payload, &header, kLenientHeader) || header.version != 3) {
    return Error(kCorruptV3);
  }
  // A queue that already names a route must match ref in route and target. This is stricter than
  // format 2, which lets the queue leave out a target that ref has.
  const bool routed = !header.queue.route_id.empty();
  if (routed && (header.queue.route_id != header.ref.route_id ||
                 header.queue.target_id != header.ref.target_id)) {
    return Error(kCorruptV3);
  }
  Result<JSONMembers> members = ReadJSONObject(payload);
  if (!members.ok()) return Error(kCorruptV3);
  std::optional<JSONMembers> queue = QueueMembers(*members);
  if (!queue) return Error(kCorruptV3);

  // What the execution was before the step to 11 must still pass that step's check.
  JSONMembers as_v2 = *members;
  // Copies, because the originals are still needed for the output. Format 2 refuses a queue with a
  // route, so routeId is dropped and the version set back to 2 before the check.
  JSONMembers queue_v2 = *queue;
  queue_v2.erase("routeId");
  as_v2["version"] = "2";
  as_v2["queue"] = WriteJSONObject(queue_v2);
  if (!PassesFormat2Check(id, WriteJSONObject(as_v2), digest, result, pending)) {
    return Error(kCorruptV3);
  }

  auto rule = rules.find({header.ref.plugin_id, header.ref.route_id});
  // This comes after all checks, so an unlisted or already routed execution is still validated.
  // Returning the input text rather than a rebuilt one keeps its spacing and member order.
  if (rule == rules.end() || routed) return std::string(payload);
  (*queue)["routeId"] = JSONString(header.ref.route_id);
  if (!header.ref.target_id.empty()) (*queue)["targetId"] = JSONString(header.ref.target_id);
  // With preserve_limit a stored limit of 3 stays 3; otherwise the rule's limit replaces it.
  if (!rule->second.preserve_limit) (*queue)["limit"] = std::to_string(rule->second.limit);
  (*members)["queue"] = WriteJSONObject(*queue);
  return WriteJSONObject(*members);
}

}  // namespace pluvo::repository::migrations
