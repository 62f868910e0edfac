/*
 * Turns a debug capture and a list of chat messages into sanitised JSON text that stays within the
 * export's file limit. Both paths pass values through SanitizeBody piece by piece, then join the
 * encoded pieces as raw text, so whole records or single values can be dropped without encoding
 * the rest again. The capture path shrinks by removing records from the ends of its lists; the
 * message path first builds a skeleton with placeholders and then spends the remaining bytes on
 * the real values. Both return an error if even the reduced form is too large, and report any cut
 * in the result's shortened flag.
 */
#include "services/server/internal/service/agentdebug/export_sanitizers.h"

#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_escape.h"

namespace pluvo::service::agentdebug {
namespace {

// What a list that no longer fits may give up: its encoded length short of 2 MiB less 1 KiB.
constexpr size_t kExportCaptureTarget = 2096128;
// Already JSON text, quotes included, so it can stand as a raw member value. Its 11 bytes are the
// unit of the message budget below.
constexpr std::string_view kQuotedOmitted = "\"[omitted]\"";

// Compact encoding. The replace handler turns invalid UTF-8 into the replacement character, where
// the default handler would throw.
std::string DumpCaptureValue(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Quotes the names but copies the values as they are, so each value must already be complete JSON.
// Members come out in the map's sorted order, not the capture's.
std::string EncodeRawObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, text] : members) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, name);
    out += ':';
    out += text;
  }
  out += '}';
  return out;
}

std::string EncodeRawList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// One capped list of the summary, its records already sanitised and encoded.
struct CaptureList {
  const char* name;
  size_t max;
  // Keeps a missing list apart from an empty one: only a present list is written, as [] if it has
  // no records.
  bool present = false;
  std::vector<std::string> records;
  // Records lost to the count cap plus those removed later for size.
  int64_t dropped = 0;
};

}  // namespace

Result<SanitizedBody> SanitizeExportCapture(const nlohmann::ordered_json& capture) {
  if (!capture.is_object()) return Errorf("read capture: not a JSON object");
  auto summary_it = capture.find("summary");
  if (summary_it == capture.end() || !summary_it->is_object()) {
    return Errorf("read capture summary: not a JSON object");
  }
  const nlohmann::ordered_json& summary = *summary_it;
  bool cut = false;
  std::array<CaptureList, 3> lists = {CaptureList{"requests", kExportMaxRequests},
                                      CaptureList{"tools", kExportMaxTools},
                                      CaptureList{"compactions", kExportMaxCompactions}};
  for (CaptureList& list : lists) {
    auto it = summary.find(list.name);
    if (it == summary.end()) continue;
    if (!it->is_array()) return Errorf("read capture %s: not a JSON list", list.name);
    list.present = true;
    size_t keep = it->size();
    // The first records are kept and the tail is dropped: with a max of 3, a list of 5 keeps
    // records 0 to 2 and counts 2 as dropped.
    if (keep > list.max) {
      list.dropped = static_cast<int64_t>(keep - list.max);
      keep = list.max;
      cut = true;
    }
    list.records.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
      SanitizedBody record = SanitizeBody(DumpCaptureValue((*it)[i]), "", kExportFileLimit);
      cut = cut || record.shortened;
      list.records.push_back(std::move(record.json));
    }
  }
  std::map<std::string, std::string> summary_members;
  for (const auto& [name, value] : summary.items()) {
    // These lists were handled record by record above; encode adds them back.
    if (name == "requests" || name == "tools" || name == "compactions") continue;
    SanitizedBody member = SanitizeBody(DumpCaptureValue(value), name, kExportFileLimit);
    cut = cut || member.shortened;
    summary_members[name] = std::move(member.json);
  }
  std::map<std::string, std::string> top_members;
  for (const auto& [name, value] : capture.items()) {
    if (name == "summary") continue;
    SanitizedBody member = SanitizeBody(DumpCaptureValue(value), name, kExportFileLimit);
    cut = cut || member.shortened;
    top_members[name] = std::move(member.json);
  }

  // Reads the lists at the time of the call, so a second call reflects records removed in between.
  // The export's own members are set last and replace captured ones of the same name.
  auto encode = [&](bool truncated) {
    std::map<std::string, std::string> members = summary_members;
    std::map<std::string, std::string> dropped;
    for (const CaptureList& list : lists) {
      if (list.present) members[list.name] = EncodeRawList(list.records);
      if (list.dropped > 0) dropped[list.name] = std::to_string(list.dropped);
    }
    if (!dropped.empty()) members["exportDroppedRecords"] = EncodeRawObject(dropped);
    members["exportTruncated"] = truncated ? "true" : "false";
    std::map<std::string, std::string> top = top_members;
    top["summary"] = EncodeRawObject(members);
    return EncodeRawObject(top);
  };

  std::string out = encode(cut);
  if (out.size() > kExportFileLimit) {
    // Aims below the limit itself, because the dropped-record counts may appear or grow in the
    // second encoding. An output of 2100000 bytes gives an excess of 3872.
    int64_t excess = static_cast<int64_t>(out.size() - kExportCaptureTarget);
    for (size_t index : {size_t{1}, size_t{0}, size_t{2}}) {  // tools, requests, compactions
      CaptureList& list = lists[index];
      while (excess > 0 && !list.records.empty()) {
        // The extra byte is the comma that goes with the record.
        excess -= static_cast<int64_t>(list.records.back().size() + 1);
        list.records.pop_back();
        ++list.dropped;
      }
    }
    cut = true;
    out = encode(cut);
  }
  // Still possible once the lists are empty, since the other members are never removed.
  if (out.size() > kExportFileLimit) return Errorf("timing summary exceeds export limit");
  return SanitizedBody{std::move(out), cut};
}

// Leaves out the metadata member when a message has none, rather than writing an empty object.
std::string MarshalExportMessages(const std::vector<ExportMessageSkeleton>& skeletons) {
  std::vector<std::string> items;
  items.reserve(skeletons.size());
  for (const ExportMessageSkeleton& skeleton : skeletons) {
    if (skeleton.metadata.empty()) {
      items.push_back(EncodeRawObject(skeleton.members));
      continue;
    }
    std::map<std::string, std::string> members = skeleton.members;
    members["metadata"] = EncodeRawObject(skeleton.metadata);
    items.push_back(EncodeRawObject(members));
  }
  return EncodeRawList(items);
}

Result<SanitizedBody> SanitizeExportMessages(
    const std::vector<chat::AgentChatMessageRecord>& messages) {
  // Metadata that carries the timeline's structure and no free text.
  static const std::set<std::string, std::less<>> kSkeletonMetadata = {
      "bytes",      "lines",       "status",        "toolKind",      "toolName",
      "startedAt",  "durationMs",  "toolCallId",    "turnOutcome",   "turnLifecycle",
      "turnStartedAt", "turnCompletedAt"};
  // A value held back from the skeleton, to be fitted into the byte budget later.
  struct Payload {
    std::string name;  // "content" or the metadata member's name
    bool metadata;
    std::string value_json;
  };
  bool cut = false;
  std::vector<ExportMessageSkeleton> skeletons;
  std::vector<std::vector<Payload>> payloads;
  skeletons.reserve(messages.size());
  payloads.reserve(messages.size());
  for (const chat::AgentChatMessageRecord& message : messages) {
    chat::AgentChatMessageRecord skeleton_record = message;
    skeleton_record.content = kOmitted;
    skeleton_record.metadata.clear();
    std::vector<Payload> record_payloads;
    record_payloads.push_back({"content", false, json::Marshal(message.content)});
    for (const auto& [name, value] : message.metadata) {
      if (kSkeletonMetadata.contains(name)) {
        skeleton_record.metadata[name] = value;
      } else {
        // An empty raw value is not valid JSON, so null stands in for it.
        record_payloads.push_back({name, true, value.empty() ? "null" : value.text()});
      }
    }
    PLUVO_ASSIGN_OR_RETURN(std::string skeleton_json, json::MarshalChecked(skeleton_record));
    SanitizedBody sanitized = SanitizeBody(skeleton_json, "", kExportFileLimit);
    cut = cut || sanitized.shortened;
    std::map<std::string, json::Raw> members;
    // Split back into raw members so that single values can be replaced by name later.
    if (Error err = json::UnmarshalComplete(sanitized.json, &members); !err.ok()) {
      return Errorf("sanitize message timeline: %w", err);
    }
    ExportMessageSkeleton skeleton;
    for (auto& [name, value] : members) {
      if (name == "metadata") continue;
      skeleton.members[name] = value.text();
    }
    if (auto it = members.find("metadata"); it != members.end()) {
      std::map<std::string, json::Raw> metadata;
      if (Error err = json::UnmarshalComplete(it->second.text(), &metadata); !err.ok()) {
        return Errorf("sanitize tool timeline: %w", err);
      }
      for (auto& [name, value] : metadata) skeleton.metadata[name] = value.text();
    }
    // Starts at 1 because entry 0 is the content, which has its placeholder in the skeleton
    // already.
    for (size_t i = 1; i < record_payloads.size(); ++i) {
      skeleton.metadata[record_payloads[i].name] = std::string(kQuotedOmitted);
    }
    skeletons.push_back(std::move(skeleton));
    payloads.push_back(std::move(record_payloads));
  }

  // Measured with the placeholders in place, so the room below is what real values may add.
  std::string list = MarshalExportMessages(skeletons);
  if (list.size() > kExportFileLimit) return Errorf("message timeline exceeds export limit");
  // Also keeps the share below from dividing by zero.
  if (skeletons.empty()) return SanitizedBody{std::move(list), cut};

  const int64_t room = static_cast<int64_t>(kExportFileLimit - list.size());
  // Bytes a message leaves unused are not passed on to the next one.
  const int64_t share = room / static_cast<int64_t>(skeletons.size());
  const int64_t placeholder = static_cast<int64_t>(kQuotedOmitted.size());
  for (size_t r = 0; r < skeletons.size(); ++r) {
    int64_t d = share;
    std::vector<Payload>& record_payloads = payloads[r];
    for (size_t p = 0; p < record_payloads.size(); ++p) {
      const Payload& payload = record_payloads[p];
      const int64_t left = static_cast<int64_t>(record_payloads.size() - p);
      // Splits what is left among the payloads still to come, and adds the placeholder's bytes
      // because the list size already counts them. With a share of 500 and two payloads, the first
      // may take 500 / 2 + 11 = 261 bytes; if it uses 21, d becomes 490 and the second may take
      // 501.
      const int64_t allowance = std::max<int64_t>(d, 0) / left + placeholder;
      SanitizedBody value = SanitizeBody(payload.value_json, payload.name, kExportFileLimit);
      if (static_cast<int64_t>(value.json.size()) > allowance) {
        value = SanitizeBody(payload.value_json, payload.name, static_cast<size_t>(allowance));
        // Cut again to the allowance, so the value is shortened whatever the outcome.
        value.shortened = true;
      }
      cut = cut || value.shortened;
      std::string used = std::move(value.json);
      // The shortened form can still be over a small allowance. The placeholder always fits, as
      // the allowance is never below its size.
      if (static_cast<int64_t>(used.size()) > allowance) {
        used = std::string(kQuotedOmitted);
        cut = true;
      }
      // Charges only the growth over the placeholder; a value shorter than it gives bytes back.
      d += placeholder - static_cast<int64_t>(used.size());
      std::map<std::string, std::string>& target =
          payload.metadata ? skeletons[r].metadata : skeletons[r].members;
      target[payload.name] = std::move(used);
    }
  }
  return SanitizedBody{MarshalExportMessages(skeletons), cut};
}

}  // namespace pluvo::service::agentdebug
