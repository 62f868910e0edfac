// What the flow adapters call, as narrow interfaces the application binds to the
// generation module's services: the generation service (project preferences, conversations
// and message submission), the task store, project names, the media library, project
// reference assets and the project pack scope.
//
//   auto [prefs, found] = service.ProjectPreferences(ctx, "p1");
//   PLUVO_ASSIGN_OR_RETURN(auto answer, service.CreateGenerationMessage(ctx, request));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/conversation_bodies.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"
#include "services/server/internal/domain/generationrecords/task_records.h"

namespace pluvo::app::generationwiring::workflow {

class WorkflowGenerationService {
 public:
  virtual ~WorkflowGenerationService() = default;
  // The project's effective generation preferences and whether anything is set.
  [[nodiscard]] virtual std::pair<domain::generationrecords::GenerationPreferenceRecord, bool>
  ProjectPreferences(const Context& ctx, std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationConversationRecord>
  CreateGenerationConversation(
      const Context& ctx,
      const domain::generationrecords::CreateGenerationConversationRequest& request) const = 0;
  [[nodiscard]] virtual Result<domain::generationrecords::GenerationMessageResponse>
  CreateGenerationMessage(
      const Context& ctx,
      const domain::generationrecords::GenerationMessageRequest& request) const = 0;
};

class WorkflowTaskStore {
 public:
  virtual ~WorkflowTaskStore() = default;
  // The task, or nothing when it does not exist.
  [[nodiscard]] virtual Result<std::optional<domain::generationrecords::GenerationTaskRecord>>
  GetTask(std::string_view task_id) const = 0;
  [[nodiscard]] virtual Result<bool> HasConversation(const Context& ctx,
                                                     std::string_view conversation_id) const = 0;
};

class WorkflowProjects {
 public:
  virtual ~WorkflowProjects() = default;
  // The stored name of a registered project.
  [[nodiscard]] virtual Result<std::string> ProjectName(const Context& ctx,
                                                        std::string_view project_id) const = 0;
};

// What the input check reads of a media library asset.
struct FlowLibraryAsset {
  std::string id;
  std::string kind;
  std::string url;
  std::string project_id;  // empty for a workspace-wide asset
};

class WorkflowMediaAssets {
 public:
  virtual ~WorkflowMediaAssets() = default;
  [[nodiscard]] virtual Result<std::optional<FlowLibraryAsset>> Get(
      std::string_view asset_id) const = 0;
};

// What the input check reads of a project reference asset.
struct FlowProjectAsset {
  std::string id;
  std::string project_id;
  std::string kind;
};

class WorkflowProjectAssets {
 public:
  virtual ~WorkflowProjectAssets() = default;
  [[nodiscard]] virtual Result<std::optional<FlowProjectAsset>> Get(
      const Context& ctx, std::string_view project_id, std::string_view asset_id) const = 0;
};

// A project's prompt-pack scope as the pack subsystem resolves it.
struct PromptPackScope {
  std::string mode;  // "inherit" or "custom"
  std::vector<std::string> enabled_pack_ids;
  std::vector<std::string> effective_pack_ids;
  std::vector<std::string> missing_pack_ids;
  std::string revision;  // 64 lowercase hex digits
};

class ProjectPackScopeService {
 public:
  virtual ~ProjectPackScopeService() = default;
  [[nodiscard]] virtual Result<PromptPackScope> Resolve(const Context& ctx,
                                                        std::string_view project_id) const = 0;
};

}  // namespace pluvo::app::generationwiring::workflow
