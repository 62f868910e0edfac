// EngineCheckpoint: the engine's own state as a run last checkpointed it (engine session,
// turn in progress, engine-specific metadata), so that a later run can continue from it. Its
// JSON form is what the store keeps; an absent checkpoint is written as null.
//
//   agent::EngineCheckpoint checkpoint{.binding = binding, .turn_id = "turn-3",
//                                      .metadata = json::Raw(R"({"cursor":7})")};
//   PLUVO_TRY(checkpoint.Validate());
#pragma once

#include <cstddef>
#include <string>
#include <tuple>

#include "packages/agent/engine_binding.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"

namespace pluvo::agent {

inline constexpr size_t kMaxCheckpointMetadataBytes = 1 << 20;

struct EngineCheckpoint {
  EngineBinding binding;
  std::string turn_id;  // empty when no turn is in progress
  json::Raw metadata;   // the engine's, at most 1 MiB of JSON; empty for none

  Error Validate() const;
  EngineCheckpoint Clone() const { return *this; }

  bool operator==(const EngineCheckpoint&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("binding", &EngineCheckpoint::binding),
                      json::Field("turnId", &EngineCheckpoint::turn_id, json::kOmitEmpty),
                      json::Field("metadata", &EngineCheckpoint::metadata, json::kOmitEmpty));
};

}  // namespace pluvo::agent
