// The part of a plug-in executor's contract the host owns: setup rules that normalise what
// the user types before it is stored or handed to the executor, and the checks of an agent
// contribution bound to provider settings (its models and their options).
//
//   PLUVO_ASSIGN_OR_RETURN(SetupValues stored,
//                          NormalizeSetup(descriptor.fields, descriptor.setup_rules, typed));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/setup.h"
#include "packages/modelplugins/pluginapi/contributions.h"

namespace pluvo::generationengine::pluginrpc {

// One value per field, each trimmed, defaulted and normalised by its rule; values of keys
// without a rule fail with "未知配置项 / Unknown configuration field".
Result<SetupValues> NormalizeSetup(const std::vector<SetupField>& fields,
                                   const std::map<std::string, SetupRule>& rules,
                                   const SetupValues& values);

// The models and settings of an agent connection taken from provider settings.
Error ValidateAgentModelContract(const Descriptor& descriptor,
                                 const modelplugins::pluginapi::AgentSettings& settings,
                                 const std::vector<modelplugins::pluginapi::AgentModel>& models);

// At most the compat and thinkingLevelMap members, each of its known shape.
Error ValidateAgentOptions(const std::map<std::string, json::Value>& options);

namespace internal {
// The descriptor rules of an executor package.
Error ValidateOwnedContract(const Manifest& manifest, bool official);
}  // namespace internal

}  // namespace pluvo::generationengine::pluginrpc
