// Sanitisers of the two debug export files that need more than the plain body sanitiser: the
// timing capture, whose record lists can be long, is capped and sanitised record by record
// and kept under 2 MiB by dropping records rather than cutting the whole text; the run's chat
// messages keep their structure (roles, titles, times, tool names) and their texts share
// what room is left under 2 MiB equally.
//
//   PLUVO_ASSIGN_OR_RETURN(SanitizedBody capture, SanitizeExportCapture(trace));
//   PLUVO_ASSIGN_OR_RETURN(SanitizedBody messages, SanitizeExportMessages(records));
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/service/agentdebug/redaction.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentdebug {

inline constexpr size_t kExportFileLimit = 2097152;
inline constexpr size_t kExportMaxRequests = 500;
inline constexpr size_t kExportMaxTools = 2000;
inline constexpr size_t kExportMaxCompactions = 500;

// The capture with at most 500 requests, 2,000 tools and 500 compactions, every value
// sanitised, exportTruncated (and exportDroppedRecords when records were dropped) in its
// summary, within 2 MiB. Fails without a summary object or when even dropping every record
// leaves it too large.
Result<SanitizedBody> SanitizeExportCapture(const nlohmann::ordered_json& capture);

// One message as the export writes it: members by name, each value JSON text; metadata
// apart, put back as "metadata" when it has any member.
struct ExportMessageSkeleton {
  std::map<std::string, std::string> members;
  std::map<std::string, std::string> metadata;
};

// The skeletons as a compact JSON list, members in ascending name order.
std::string MarshalExportMessages(const std::vector<ExportMessageSkeleton>& skeletons);

// The messages as a JSON list of skeletons whose contents and free-text metadata are filled
// as far as each message's share of the room under 2 MiB allows ("[omitted]" otherwise).
Result<SanitizedBody> SanitizeExportMessages(
    const std::vector<chat::AgentChatMessageRecord>& messages);

}  // namespace pluvo::service::agentdebug
