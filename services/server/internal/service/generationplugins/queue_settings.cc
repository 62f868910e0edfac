/*
 * Turns the stored concurrency setting into a checked configuration and back into text. Parsing
 * decodes the JSON first, then applies the rules on version, revision, keys and limits, and fills
 * a second map by group for lookups. QueueKey defines the one accepted spelling of a key, and
 * ParseQueueKey checks against it by encoding again.
 */
#include "services/server/internal/service/generationplugins/queue_settings.h"

#include <utility>

#include "packages/base/json.h"

namespace pluvo::service::generationplugins {
namespace {

// The setting as stored; limits stays absent when the key is missing or null.
struct StoredQueueSettings {
  int64_t version = 0;
  uint64_t revision = 0;
  // Optional so that an empty object, which is valid, can be told from a missing or null one,
  // which is refused.
  std::optional<std::map<std::string, int64_t>> limits;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &StoredQueueSettings::version),
                      json::Field("revision", &StoredQueueSettings::revision),
                      json::Field("limits", &StoredQueueSettings::limits));
};

}  // namespace

const Error& ErrQueueSettingsUnavailable() {
  static const Error err =
      Sentinel("queue concurrency settings unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrQueueSettingsChanged() {
  static const Error err = Sentinel("queue concurrency settings changed", ErrorKind::kConflict);
  return err;
}
const Error& ErrQueueSettingsInvalid() {
  static const Error err = Sentinel("invalid queue concurrency settings", ErrorKind::kInvalidInput);
  return err;
}

std::string QueueKey(std::string_view plugin_id, std::string_view target_id,
                     std::string_view route_id) {
  return json::Marshal(std::vector<std::string>{std::string(plugin_id), std::string(target_id),
                                                std::string(route_id)});
}

namespace internal {

int QueueConfiguration::LimitOf(std::string_view plugin_id, std::string_view target_id,
                                std::string_view route_id) const {
  if (by_group.empty()) return 0;
  // The map's std::less<> compares a tuple of string views with the stored string tuples directly,
  // so no strings are built. Stored limits start at 1, which leaves 0 free to mean none.
  auto it = by_group.find(std::make_tuple(plugin_id, target_id, route_id));
  return it == by_group.end() ? 0 : it->second;
}

std::optional<std::tuple<std::string, std::string, std::string>> ParseQueueKey(
    std::string_view key) {
  std::vector<std::string> parts;
  if (json::UnmarshalComplete(key, &parts)) return std::nullopt;
  // Target and route ids may be empty, as in ["p","",""], but the plug-in id may not.
  if (parts.size() != 3 || parts[0].empty()) return std::nullopt;
  // Only the canonical spelling names a group: another one would be a second key for it.
  if (QueueKey(parts[0], parts[1], parts[2]) != key) return std::nullopt;
  return std::make_tuple(std::move(parts[0]), std::move(parts[1]), std::move(parts[2]));
}

Result<QueueConfiguration> ParseQueueConfiguration(std::string_view stored) {
  StoredQueueSettings decoded;
  Result<size_t> end = json::UnmarshalPrefix(stored, &decoded);
  if (!end.ok()) return Errorf("reading queue settings: %w", end.error());
  // Text after the object is checked apart from decoding, so that it yields the invalid error and
  // not a reading error.
  if (json::internal::CheckTrailing(stored, *end)) return ErrQueueSettingsInvalid();
  if (decoded.version != 1 || !decoded.limits || decoded.revision > kMaxQueueSettingsRevision) {
    return ErrQueueSettingsInvalid();
  }
  QueueConfiguration config;
  config.revision = decoded.revision;
  for (auto& [key, limit] : *decoded.limits) {
    std::optional<std::tuple<std::string, std::string, std::string>> group = ParseQueueKey(key);
    // The range is checked on the 64-bit value, before the cast to int below could change it.
    if (!group || limit < 1 || limit > kMaxUserQueueLimit) return ErrQueueSettingsInvalid();
    config.by_group.emplace(std::move(*group), static_cast<int>(limit));
  }
  // Moved after the loop, which still reads the keys and limits in place.
  config.limits = std::move(*decoded.limits);
  return config;
}

// Writes what it is given; the range and key rules are applied on reading, by
// ParseQueueConfiguration.
Result<std::string> EncodeQueueConfiguration(uint64_t revision,
                                             const std::map<std::string, int64_t>& limits) {
  StoredQueueSettings stored{.version = 1, .revision = revision, .limits = limits};
  return json::MarshalChecked(stored);
}

}  // namespace internal
}  // namespace pluvo::service::generationplugins
