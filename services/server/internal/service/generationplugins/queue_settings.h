// Queue settings: the user's concurrency limits for individual generation queue groups, kept
// in the app setting "generation.queue-concurrency.v1" as {version 1, revision, limits}. A
// queue key is the compact JSON text of [plug-in id, execution target id, route id] as the
// standard encoder writes it (< > & escaped), and a stored limit lies in 1..128. Runtime
// loads the setting once (ConfigureQueueSettings), answers the registry's limit questions
// from it and updates it only against the revision the caller last saw.
//
//   std::string key = QueueKey("comfy", "conn-1", "");       // ["comfy","conn-1",""]
//   PLUVO_TRY(runtime->ConfigureQueueSettings(store));
//   PLUVO_ASSIGN_OR_RETURN(QueueSettingsSnapshot now, runtime->InspectQueueSettings(ctx));
//   runtime->UpdateQueueSettings(ctx, now.revision, {{key, 2}});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/runtime/queue_groups.h"
#include "services/server/internal/service/settings/app_setting_store.h"

namespace pluvo::service::generationplugins {

inline constexpr std::string_view kQueueSettingsKey = "generation.queue-concurrency.v1";
inline constexpr uint64_t kMaxQueueSettingsRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr int64_t kMaxUserQueueLimit = 128;
inline constexpr size_t kMaxQueueSettingsUpdateEntries = 1024;
inline constexpr std::string_view kPolicySourceDefault = "default";
inline constexpr std::string_view kPolicySourceUser = "user";

// "queue concurrency settings unavailable", "queue concurrency settings changed" and
// "invalid queue concurrency settings".
const Error& ErrQueueSettingsUnavailable();
const Error& ErrQueueSettingsChanged();
const Error& ErrQueueSettingsInvalid();

// Where the setting lives: the app settings, which the queue only reads and writes.
using QueueSettingsStore = settings::AppSettingValues;

// What inspection and update answer: the stored revision (0 before the first update),
// whether updates can be stored, and the registry's queue groups with the policy source
// "user" where a user limit applies and "default" elsewhere (removed groups keep theirs).
struct QueueSettingsSnapshot {
  uint64_t revision = 0;
  bool configurable = false;
  std::vector<generationengine::runtime::QueueInspection> groups;
};

// The canonical queue key of a group.
std::string QueueKey(std::string_view plugin_id, std::string_view target_id,
                     std::string_view route_id);

namespace internal {

// The checked content of the setting, with its limits also by group for the lock-free,
// allocation-free limit questions of the scheduler.
struct QueueConfiguration {
  uint64_t revision = 0;
  std::map<std::string, int64_t> limits;  // by queue key
  std::map<std::tuple<std::string, std::string, std::string>, int, std::less<>> by_group;

  // The user limit of a group, or 0 when none is stored.
  int LimitOf(std::string_view plugin_id, std::string_view target_id,
              std::string_view route_id) const;
};

// The stored text checked strictly: one JSON object of exactly version 1, a revision of at
// most 2^53 - 1 and present limits whose keys are canonical and whose limits lie in 1..128.
// "reading queue settings: %w" when the object does not decode, otherwise
// ErrQueueSettingsInvalid.
Result<QueueConfiguration> ParseQueueConfiguration(std::string_view stored);
// {"version":1,"revision":...,"limits":{...}} with the limits in sorted key order.
Result<std::string> EncodeQueueConfiguration(uint64_t revision,
                                             const std::map<std::string, int64_t>& limits);
// The three parts of a canonical key, or nothing.
std::optional<std::tuple<std::string, std::string, std::string>> ParseQueueKey(
    std::string_view key);

}  // namespace internal
}  // namespace pluvo::service::generationplugins
