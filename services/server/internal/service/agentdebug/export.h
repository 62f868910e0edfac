// The debug export: one ZIP archive, built in memory, of a session's recent runs (run record,
// report, chat messages, timing capture, step trace and captured bodies, every file
// sanitised) with an HTML overview and a reading guide. Every cut (runs, messages, events,
// bodies, bytes per file and per archive) is noted in the archive itself.
//
//   PLUVO_ASSIGN_OR_RETURN(ExportZone zone, ExportLocation(time_zone, offset_minutes));
//   PLUVO_ASSIGN_OR_RETURN(std::string zip, store->Export(ctx, scope, runs, source,
//                                                         {.generated_at = now, .zone = zone}));
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentdebug {

struct Scope;

inline constexpr size_t kExportMaxRuns = 20;
inline constexpr int64_t kExportBudgetBytes = 25165824;

// A time zone of the export: a zone of the system's time-zone database, or a fixed offset.
struct ExportZone {
  std::string name = "UTC";
  // Transition instants (Unix seconds, ascending) and the offset from each on; before the
  // first, initial_offset.
  std::vector<int64_t> transitions;
  std::vector<int32_t> offsets;
  int32_t initial_offset = 0;

  int32_t OffsetAt(const Time& t) const;
};

// The zone named (an IANA name) or, when the name is empty, "Local" or no zone, a fixed
// offset of -840..840 minutes named "UTC+08:00"; UTC without either. The server's own zone
// is never used.
Result<ExportZone> ExportLocation(std::string_view name, std::optional<int> offset_minutes);

// RFC 3339 in the zone ("Z" for a zero offset): to the second, or with up to nine fraction
// digits.
std::string FormatZoneRFC3339(const Time& t, const ExportZone& zone, bool fraction);
// A captured RFC 3339 text moved into the zone; any other text unchanged.
std::string ExportTimestamp(std::string_view text, const ExportZone& zone);

// The overview's label of a run, phase or step status (unknown ones as they are).
std::string ExportStatusLabel(std::string_view status);

struct ExportStep {
  std::string name;
  std::string detail;
  std::string status;
  std::string started;
  std::string duration;
};

// nullopt when the capture does not hold the expected shapes.
std::optional<std::vector<ExportStep>> ExportStartupSteps(const nlohmann::ordered_json& capture,
                                                          const ExportZone& zone);
std::optional<std::vector<ExportStep>> ExportSteps(const nlohmann::ordered_json& capture,
                                                   const ExportZone& zone);

// Adds the strings of members named "...bodyId" (any case) that are valid body ids.
void CollectExportBodyIDs(const nlohmann::ordered_json& value, std::set<std::string>* ids);

struct RunWaitReport;
// What the timings read of a run report given as JSON.
RunWaitReport RunWaitReportFromJSON(const nlohmann::ordered_json& report);

// Where the export takes a run's report and chat messages from; either may be empty.
struct ExportSource {
  // The run report as JSON text.
  std::function<Result<std::string>(const Context&, const Scope&)> report;
  // The run's last messages and whether older ones were left out.
  std::function<Result<std::pair<std::vector<chat::AgentChatMessageRecord>, bool>>(
      const Scope&)>
      messages;
};

struct ExportOptions {
  Time generated_at;  // now when zero
  ExportZone zone;
};

}  // namespace pluvo::service::agentdebug
