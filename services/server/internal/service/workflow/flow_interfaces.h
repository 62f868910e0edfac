// What a flow run needs from the rest of the studio, one small interface each: the
// project's effective prompt packs, a kind's default route, submitting a generation,
// reading a generation task back and checking the media given as run inputs. The
// application satisfies them with the generation module's services. The flows themselves
// come from the prompt packs: the flow catalog lists them, the flow resolver hands a run its
// definition.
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
#include "services/server/internal/service/workflow/flow_definition.h"
#include "services/server/internal/service/workflow/flow_prompt_references.h"
#include "services/server/internal/service/workflow/flow_records.h"

namespace pluvo::service::workflow {

// The flows the workflow pages offer: those of every enabled pack, or of the given packs
// whether enabled or not.
class FlowCatalogService {
 public:
  virtual ~FlowCatalogService() = default;
  [[nodiscard]] virtual Result<std::vector<FlowSummary>> ListFlowSummaries(
      const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<std::vector<FlowSummary>> ListFlowSummariesForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids) const = 0;
};

// The prompt-pack side of flow runs. The engine also uses FlowResourceStore and
// ScopedFlowResolver when the resolver offers them.
class FlowResolver {
 public:
  virtual ~FlowResolver() = default;
  [[nodiscard]] virtual Error AuthorizeFlowPack(const Context& ctx, std::string_view pack_id,
                                                bool require_enabled) const = 0;
  [[nodiscard]] virtual Result<FlowDefinition> ResolveFlowDefinition(
      const Context& ctx, std::string_view pack_id, std::string_view flow_slug) const = 0;
};

// Resolves a flow of a run inside a project, whose packs in effect need not be enabled.
class ScopedFlowResolver {
 public:
  virtual ~ScopedFlowResolver() = default;
  [[nodiscard]] virtual Result<FlowDefinition> ResolveFlowDefinitionForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids, std::string_view pack_id,
      std::string_view flow_slug) const = 0;
};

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
