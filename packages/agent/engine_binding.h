// EngineBinding: which engine session an agent session is bound to. Its JSON form, inside a
// stored checkpoint, uses the field names as keys.
//
//   agent::EngineBinding binding{.engine_id = "pi", .session_id = "s-1",
//                                .instruction_digest = "sha256:..."};
//   PLUVO_TRY(binding.Validate());
#pragma once

#include <string>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"

namespace pluvo::agent {

struct EngineBinding {
  std::string configuration_id;  // free-form, stored as given
  std::string engine_id;
  std::string session_id;  // the engine's own session id
  std::string instruction_digest;
  std::string runtime_route;  // free-form

  // Tolerates blanks around the two ids; the configuration id and route are not checked.
  Error Validate() const;
  EngineBinding Clone() const { return *this; }

  bool operator==(const EngineBinding&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("ConfigurationID", &EngineBinding::configuration_id),
                      json::Field("EngineID", &EngineBinding::engine_id),
                      json::Field("SessionID", &EngineBinding::session_id),
                      json::Field("InstructionDigest", &EngineBinding::instruction_digest),
                      json::Field("RuntimeRoute", &EngineBinding::runtime_route));
};

}  // namespace pluvo::agent
