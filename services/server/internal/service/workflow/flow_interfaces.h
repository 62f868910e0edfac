// What a flow run needs from the rest of the studio, one small interface each: the
// project's effective prompt packs, a kind's default route, submitting a generation,
// reading a generation task back and checking the media given as run inputs. The
// application satisfies them with the generation module's services.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string task_id, submitter.SubmitFlowGeneration(ctx, request));
//   PLUVO_ASSIGN_OR_RETURN(auto read, reader.FlowTaskSnapshot(task_id));  // (snapshot, found)
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/workflow/flow_contract.h"
#include "services/server/internal/service/workflow/flow_prompt_references.h"
#include "services/server/internal/service/workflow/flow_records.h"

namespace pluvo::service::workflow {

class FlowPackScopeResolver {
 public:
  virtual ~FlowPackScopeResolver() = default;
  [[nodiscard]] virtual Result<std::vector<std::string>> EffectivePromptPackIDs(
      const Context& ctx, std::string_view project_id) const = 0;
};

class FlowRouteDefaulter {
 public:
  virtual ~FlowRouteDefaulter() = default;
  // The default and true, or nothing and false.
  [[nodiscard]] virtual std::pair<FlowRouteDefault, bool> DefaultFlowRoute(
      const Context& ctx, std::string_view project_id, std::string_view kind) const = 0;
};

class FlowGenerationSubmitter {
 public:
  virtual ~FlowGenerationSubmitter() = default;
  // The new generation task's id.
  [[nodiscard]] virtual Result<std::string> SubmitFlowGeneration(
      const Context& ctx, const FlowGenerationRequest& request) const = 0;
};

class FlowTaskReader {
 public:
  virtual ~FlowTaskReader() = default;
  // The snapshot and whether the task exists.
  [[nodiscard]] virtual Result<std::pair<workflow::FlowTaskSnapshot, bool>> FlowTaskSnapshot(
      std::string_view task_id) const = 0;
};

class FlowInputValidator {
 public:
  virtual ~FlowInputValidator() = default;
  // May rewrite inputs: checked items carry the library's asset id and URL afterwards.
  [[nodiscard]] virtual Error ValidateFlowInputs(const Context& ctx, std::string_view project_id,
                                                 const FlowPublicContract& contract,
                                                 FlowRunInputs& inputs) const = 0;
};

}  // namespace pluvo::service::workflow
