// The result checkpoint: a completed (or, for a synchronous image run, partial) provider
// response kept in the task parameter "_quorvel_plugin_result" while its assets are saved
// into the media library, so a restart or a failed save resumes instead of generating again.
//
//   PLUVO_ASSIGN_OR_RETURN(Checkpoint cp, ReadCheckpoint(task));
//   PLUVO_ASSIGN_OR_RETURN(json::Value stored, CheckpointValue(cp));
//   task.params[std::string(domain::generationrecords::kParamPluginResult)] = std::move(stored);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::results {

// "invalid generation result checkpoint": wrong version, no execution id or another one.
const Error& ErrInvalidResultCheckpoint();

// What a synchronous image run has reported so far: the number of images requested and one
// fingerprint (AssetFingerprint) per reported image, in report order.
struct Progress {
  int64_t total = 0;
  std::vector<std::string> sources;

  bool operator==(const Progress&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("total", &Progress::total),
                                                      json::Field("sources", &Progress::sources));
};

struct Checkpoint {
  int64_t version = 0;  // always 1
  std::string execution_id;
  generationengine::Response response;
  std::optional<Progress> progress;  // only while a synchronous image run still produces

  bool operator==(const Checkpoint&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &Checkpoint::version),
                      json::Field("executionId", &Checkpoint::execution_id),
                      json::Field("response", &Checkpoint::response),
                      json::Field("progress", &Checkpoint::progress, json::kOmitEmpty));
};

inline constexpr int64_t kCheckpointVersion = 1;

// The largest checkpoint in its stored JSON form: room for a text result at its bound and
// the rest of the response. Inline asset content is in the artifact store by then, so only
// a text that encodes far longer than it is, or outsized metadata, goes past it.
inline constexpr size_t kMaxCheckpointBytes = size_t{16} << 20;

// "生成结果超过保存大小限制": a checkpoint over kMaxCheckpointBytes.
const Error& ErrCheckpointTooLarge();

// The task's checkpoint, checked: version 1, the task's own execution id, and a valid
// progress record (ValidateProgress). An absent parameter reads as invalid; callers test
// for the key first where absence is normal.
[[nodiscard]] Result<Checkpoint> ReadCheckpoint(const tasks::GenerationTaskRecord& task);

// Whether the task holds a checkpoint parameter at all.
[[nodiscard]] bool HasCheckpoint(const tasks::GenerationTaskRecord& task);

// The checkpoint as the JSON value stored in the task parameters; ErrCheckpointTooLarge()
// over the bound.
[[nodiscard]] Result<json::Value> CheckpointValue(const Checkpoint& checkpoint);

}  // namespace pluvo::service::generation::results
