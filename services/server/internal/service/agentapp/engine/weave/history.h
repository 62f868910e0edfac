// Weave history: the whole model conversation of a session as content-addressed snapshots
// "weave-v1/<engine session id>/<sha256>.json" below the session directory. A snapshot is
// written once and read back only when its bytes still hash to the digest a checkpoint names
// and it belongs to the same account, project, session and engine session. The session
// preparer hands the snapshot of a weave session's latest checkpoint to its next run.
//
// Where the bytes are kept is the HistoryStore's: the file store keeps them at that path
// (written through a temporary file and a link that first checks no different file is
// there); the database store keeps them in a row under the session, engine session and
// digest, so that every instance on the database reads them whatever its session directory.
// The path still names a snapshot in both forms (RunHistory, the run's history bootstrap).
//
//   PLUVO_ASSIGN_OR_RETURN(WrittenHistory written,
//                          WriteHistory(ctx, store, session_dir, snapshot));
//   PLUVO_ASSIGN_OR_RETURN(HistorySnapshot again,
//                          ReadHistory(ctx, store, path, written.digest, ...));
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
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/run_plan.h"

namespace pluvo::service::agentapp::engine::weave {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kEngineID = "weave";
inline constexpr std::string_view kConfigurationID = "weave-responses-v1";
inline constexpr std::string_view kHistoryDirName = "weave-v1";
// A snapshot is written as ".history-" and sixteen hexadecimal digits in its engine
// session's directory below kHistoryDirName, then linked into place.
[[nodiscard]] bool IsHistorySnapshotTempName(std::string_view name);
inline constexpr std::string_view kEngineSessionPrefix = "weave-";
inline constexpr size_t kMaxHistoryBytes = 33554432;

inline constexpr std::string_view kInterruptedToolResult =
    "上轮运行已中断，此工具没有可信的完成结果，可能尚未执行或结果未保存。不得自动重试；通过当前只读"
    "工具核实效果，任何再次写入须重新确认。";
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
  std::vector<agentcontracts::AgentResource> product_resources;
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

// What a snapshot is stored under besides its path.
struct HistoryKey {
  std::string account_id;
  std::string project_id;
  std::string session_id;
  std::string engine_session_id;
  std::string digest;
};

// Where snapshots are kept; every call names the snapshot by its path (SnapshotPath) and key.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // Stores bytes once: true when this call stored them, false when the same bytes were
  // there; "Weave history snapshot changed" when other bytes are.
  [[nodiscard]] virtual Result<bool> Publish(const Context& ctx, const std::string& path,
                                             const HistoryKey& key, const std::string& bytes) = 0;
  // The stored bytes: "读取 Weave 历史失败，原始数据已保留: …" when they cannot be read,
  // "读取 Weave 历史失败或历史过大" past kMaxHistoryBytes.
  [[nodiscard]] virtual Result<std::string> Load(const Context& ctx, const std::string& path,
                                                 const HistoryKey& key) = 0;
  // Removes the snapshot; one already gone is no failure, nor is one that cannot be removed
  // (it goes with its session).
  virtual void Remove(const Context& ctx, const std::string& path, const HistoryKey& key) = 0;
};

// The files below the session directory, as the desktop and SQLite configurations keep them.
[[nodiscard]] std::shared_ptr<HistoryStore> FileHistoryStore();
// store, or the file store when it is null.
[[nodiscard]] HistoryStore& StoreOrFiles(const std::shared_ptr<HistoryStore>& store);

// Reads the snapshot at path from the store and checks its digest and identity.
[[nodiscard]] Result<HistorySnapshot> ReadHistory(const Context& ctx, HistoryStore& store,
                                                  const std::string& path, std::string_view digest,
                                                  std::string_view account_id,
                                                  std::string_view project_id,
                                                  std::string_view session_id,
                                                  std::string_view engine_session_id);
// ReadHistory from the file store.
[[nodiscard]] Result<HistorySnapshot> ReadHistory(const std::string& path, std::string_view digest,
                                                  std::string_view account_id,
                                                  std::string_view project_id,
                                                  std::string_view session_id,
                                                  std::string_view engine_session_id);

struct WrittenHistory {
  std::string digest;
  bool created = false;  // this call published the file (it was not there before)
};
[[nodiscard]] Result<WrittenHistory> WriteHistory(const Context& ctx, HistoryStore& store,
                                                  std::string_view session_dir,
                                                  const HistorySnapshot& snapshot);
// WriteHistory into the file store.
[[nodiscard]] Result<WrittenHistory> WriteHistory(std::string_view session_dir,
                                                  const HistorySnapshot& snapshot);

// Removes the engine session's snapshots of digests; one already gone is no failure.
void RemoveHistorySnapshots(const Context& ctx, HistoryStore& store, std::string_view session_dir,
                            std::string_view session_id, std::string_view engine_session_id,
                            const std::vector<std::string>& digests);

// The snapshots one run published: once a newer checkpoint is stored, those no checkpoint
// names any longer are removed, so a run leaves one snapshot rather than one per save. The
// snapshot the run started from (an earlier run's checkpoint) is never removed.
class RunSnapshots {
 public:
  RunSnapshots(const Context& ctx, std::shared_ptr<HistoryStore> store, std::string session_dir,
               std::string session_id, std::string engine_session_id, std::string kept_digest)
      : ctx_(ctx),
        store_(std::move(store)),
        session_dir_(std::move(session_dir)),
        session_id_(std::move(session_id)),
        engine_session_id_(std::move(engine_session_id)),
        kept_digest_(std::move(kept_digest)) {}

  void Written(const WrittenHistory& written) {
    if (written.created) unnamed_.push_back(written.digest);
  }
  // After a checkpoint naming digest has been stored.
  void Checkpointed(const std::string& digest);

 private:
  Context ctx_;
  std::shared_ptr<HistoryStore> store_;
  std::string session_dir_;
  std::string session_id_;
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
    const Context& ctx, HistoryStore& store, std::string_view session_dir,
    const pluvo::agent::RunRequest& request, const CoordinatorRunPlan& plan);

// The preparer reads the checkpointed snapshot from store (the file store when null).
[[nodiscard]] std::shared_ptr<SessionPreparer> NewSessionPreparer(
    SessionPreparationDependencies deps, std::shared_ptr<HistoryStore> store = nullptr);

}  // namespace pluvo::service::agentapp::engine::weave
