// Weave history: the whole model conversation of a session as content-addressed snapshots
// "weave-v1/<engine session id>/<sha256>.json" below the session directory. A snapshot is
// written once (through a temporary file and a rename that first checks no different file
// is there) and read back only when its bytes still hash to the digest a checkpoint names
// and it belongs to the same account, project, session and engine session. The session
// preparer hands the snapshot of a weave session's latest checkpoint to its next run.
//
//   PLUVO_ASSIGN_OR_RETURN(WrittenHistory written, WriteHistory(session_dir, snapshot));
//   PLUVO_ASSIGN_OR_RETURN(HistorySnapshot again, ReadHistory(path, written.digest, ...));
//   RepairInterruptedHistory(again);   // closes what an interrupted run left open
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agent/engine/backend.h"
#include "services/server/internal/service/agent/engine/run_plan.h"

namespace pluvo::service::agent::engine::weave {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kEngineID = "weave";
inline constexpr std::string_view kConfigurationID = "weave-responses-v1";
inline constexpr std::string_view kHistoryDirName = "weave-v1";
inline constexpr std::string_view kEngineSessionPrefix = "weave-";
inline constexpr size_t kMaxHistoryBytes = 33554432;

inline constexpr std::string_view kInterruptedToolResult =
    "上轮运行已中断，此工具没有可信的完成结果，可能尚未执行或结果未保存。不得自动重试；通过当前只读工具核实效果，任何再次写入须重新确认。";
inline constexpr std::string_view kInterruptedNotice =
    "上一轮运行已中断。下面的新消息是本轮请求；旧工具、审批和未完成请求仅作历史，不得自动重放。";

// One history snapshot. Messages are the model client's message records, kept exactly as
// read so members this engine does not know come back unchanged.
struct HistorySnapshot {
  int version = 1;
  std::string account_id;
  std::string project_id;
  std::string session_id;
  std::string engine_session_id;
  bool pending_model = false;
  std::vector<Json> messages;
};

// The checkpoint metadata a run stores with every save.
struct CheckpointMetadata {
  std::string runtime = std::string(kEngineID);
  int version = 1;
  std::string provider;
  std::string model;
  std::string digest;
  std::vector<contracts::AgentResource> product_resources;
};

// Compact JSON, keys in the order of the file format.
[[nodiscard]] Result<std::string> EncodeHistory(const HistorySnapshot& snapshot);
[[nodiscard]] std::string EncodeCheckpointMetadata(const CheckpointMetadata& metadata);
// Fails unless the metadata decodes with runtime "weave" and version 1.
[[nodiscard]] Result<CheckpointMetadata> DecodeCheckpointMetadata(std::string_view text);

// text is prefix followed by exactly count hexadecimal digits.
[[nodiscard]] bool ValidHexID(std::string_view text, std::string_view prefix, size_t count);
// <session dir>/weave-v1/<engine session id>/<digest>.json, or "invalid Weave history identity".
[[nodiscard]] Result<std::string> SnapshotPath(std::string_view session_dir,
                                               std::string_view engine_session_id,
                                               std::string_view digest);

[[nodiscard]] Result<HistorySnapshot> ReadHistory(const std::string& path, std::string_view digest,
                                                  std::string_view account_id,
                                                  std::string_view project_id,
                                                  std::string_view session_id,
                                                  std::string_view engine_session_id);

struct WrittenHistory {
  std::string digest;
  bool created = false;  // this call published the file (it was not there before)
};
[[nodiscard]] Result<WrittenHistory> WriteHistory(std::string_view session_dir,
                                                  const HistorySnapshot& snapshot);

// Removes the snapshots of digests from the engine session's directory; a file already gone
// is no failure.
void RemoveHistorySnapshots(std::string_view session_dir, std::string_view engine_session_id,
                            const std::vector<std::string>& digests);

// The snapshots one run published: once a newer checkpoint is stored, those no checkpoint
// names any longer are removed, so a run leaves one snapshot rather than one per save. The
// snapshot the run started from (an earlier run's checkpoint) is never removed.
class RunSnapshots {
 public:
  RunSnapshots(std::string session_dir, std::string engine_session_id, std::string kept_digest)
      : session_dir_(std::move(session_dir)),
        engine_session_id_(std::move(engine_session_id)),
        kept_digest_(std::move(kept_digest)) {}

  void Written(const WrittenHistory& written) {
    if (written.created) unnamed_.push_back(written.digest);
  }
  // After a checkpoint naming digest has been stored.
  void Checkpointed(const std::string& digest);

 private:
  std::string session_dir_;
  std::string engine_session_id_;
  std::string kept_digest_;
  std::vector<std::string> unnamed_;  // published by the run, not yet superseded
};

// Gives every tool call without a result a synthetic one, then the interruption notice when
// a model call was outstanding or a result was added; clears pendingModel.
void RepairInterruptedHistory(HistorySnapshot& snapshot);

// A user message with one function tool result block whose one text block is text.
[[nodiscard]] Json ToolResultMessage(std::string_view call_id, std::string_view name,
                                     std::string_view text);
// A user message with one user-input text block.
[[nodiscard]] Json UserTextMessage(std::string_view text);

// The run's binding and starting snapshot: a new engine session for a request without a
// binding, else the snapshot the plan's history bootstrap names.
[[nodiscard]] Result<std::pair<pluvo::agent::EngineBinding, HistorySnapshot>> InitialHistory(
    std::string_view session_dir, const pluvo::agent::RunRequest& request,
    const CoordinatorRunPlan& plan);

[[nodiscard]] std::shared_ptr<SessionPreparer> NewSessionPreparer(
    SessionPreparationDependencies deps);

}  // namespace pluvo::service::agent::engine::weave
