/*
 * Adapts the generation module's services and the workspace registry to the small interfaces the
 * flow adapters call. Each class holds one shared pointer that may be null and tests it on every
 * call, so binding succeeds with services absent and the gap is reported at the point of use.
 * Errors from a service pass through unchanged, while the task and asset lookups turn a "not
 * found" flag into an empty optional inside a successful result. Callers therefore have three
 * outcomes to handle there: error, absent and found.
 */
#include "services/server/internal/app/features/workflows/workflow_ports.h"

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/app/generationwiring/module/module.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generation/tasks/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/media/project_assets.h"

namespace pluvo::app {
namespace {

namespace gen = app::generationwiring::workflow;
namespace dg = domain::generationrecords;

// Copies the view into a std::string first so the suffix can be appended: "media library" gives
// "media library unavailable" with kind kUnavailable.
Error PortUnavailable(std::string_view what) {
  return Error(std::string(what) + " unavailable", ErrorKind::kUnavailable);
}

class GenerationPort final : public gen::WorkflowGenerationService {
 public:
  explicit GenerationPort(std::shared_ptr<const service::generation::core::GenerationService> s)
      : service_(std::move(s)) {}

  std::pair<dg::GenerationPreferenceRecord, bool> ProjectPreferences(
      const Context& ctx, std::string_view project_id) const override {
    // This signature has no room for an error, so a missing service reads as a default record with
    // false, unlike the other methods, which return PortUnavailable.
    if (!service_) return {};
    return service_->GenerationPreferenceForProject(ctx, project_id);
  }
  // The context is left unnamed because the service's call takes the request alone.
  Result<dg::GenerationConversationRecord> CreateGenerationConversation(
      const Context&, const dg::CreateGenerationConversationRequest& request) const override {
    if (!service_) return PortUnavailable("generation service");
    return service_->CreateGenerationConversation(request);
  }
  Result<dg::GenerationMessageResponse> CreateGenerationMessage(
      const Context& ctx, const dg::GenerationMessageRequest& request) const override {
    if (!service_) return PortUnavailable("generation service");
    return service_->CreateGenerationMessage(ctx, request);
  }

 private:
  std::shared_ptr<const service::generation::core::GenerationService> service_;
};

class TaskPort final : public gen::WorkflowTaskStore {
 public:
  explicit TaskPort(std::shared_ptr<const service::generation::tasks::Service> tasks)
      : tasks_(std::move(tasks)) {}

  Result<std::optional<dg::GenerationTaskRecord>> GetTask(std::string_view task_id) const override {
    if (!tasks_) return PortUnavailable("generation task store");
    PLUVO_ASSIGN_OR_RETURN(auto read, tasks_->Get(task_id));
    // The service returns a record and a found flag. A false flag becomes a successful result
    // holding an empty optional, so the record is never read in that case.
    if (!read.second) return std::optional<dg::GenerationTaskRecord>();
    return std::optional(std::move(read.first));
  }
  // Reduces the lookup to whether a conversation came back; a failed lookup stays an error and
  // isn't reported as false.
  Result<bool> HasConversation(const Context& ctx,
                               std::string_view conversation_id) const override {
    if (!tasks_) return PortUnavailable("generation task store");
    PLUVO_ASSIGN_OR_RETURN(auto found, tasks_->GetConversation(ctx, conversation_id));
    return found.has_value();
  }

 private:
  std::shared_ptr<const service::generation::tasks::Service> tasks_;
};

class ProjectNamePort final : public gen::WorkflowProjects {
 public:
  explicit ProjectNamePort(std::shared_ptr<repository::projects::WorkspaceRepository> registry)
      : registry_(std::move(registry)) {}

  // Returns just the name from the project record; an error from GetProject goes to the caller as
  // it is.
  Result<std::string> ProjectName(const Context& ctx, std::string_view project_id) const override {
    if (!registry_) return PortUnavailable("project registry");
    PLUVO_ASSIGN_OR_RETURN(auto project, registry_->GetProject(ctx, project_id));
    return project.name;
  }

 private:
  std::shared_ptr<repository::projects::WorkspaceRepository> registry_;
};

class MediaPort final : public gen::WorkflowMediaAssets {
 public:
  explicit MediaPort(std::shared_ptr<const service::media::MediaAssets> media)
      : media_(std::move(media)) {}

  // The lookup takes no project, so the asset's own project_id is copied out with its id, kind and
  // url. A caller that cares which project the asset belongs to has to compare it.
  Result<std::optional<gen::FlowLibraryAsset>> Get(std::string_view asset_id) const override {
    if (!media_) return PortUnavailable("media library");
    PLUVO_ASSIGN_OR_RETURN(service::media::FoundMediaAsset found, media_->Get(asset_id));
    if (!found.found) return std::optional<gen::FlowLibraryAsset>();
    return std::optional(gen::FlowLibraryAsset{.id = found.asset.id,
                                               .kind = found.asset.kind,
                                               .url = found.asset.url,
                                               .project_id = found.asset.project_id});
  }

 private:
  std::shared_ptr<const service::media::MediaAssets> media_;
};

class ProjectAssetPort final : public gen::WorkflowProjectAssets {
 public:
  explicit ProjectAssetPort(std::shared_ptr<const service::media::ProjectAssets> assets)
      : assets_(std::move(assets)) {}

  // Here the project is part of the lookup, unlike in MediaPort. Only id, project_id and kind are
  // passed on; there is no url in the result.
  Result<std::optional<gen::FlowProjectAsset>> Get(const Context& ctx, std::string_view project_id,
                                                   std::string_view asset_id) const override {
    if (!assets_) return PortUnavailable("project assets");
    PLUVO_ASSIGN_OR_RETURN(service::media::FoundProjectAsset found,
                           assets_->Get(ctx, project_id, asset_id));
    if (!found.found) return std::optional<gen::FlowProjectAsset>();
    return std::optional(gen::FlowProjectAsset{
        .id = found.record.id, .project_id = found.record.project_id, .kind = found.record.kind});
  }

 private:
  std::shared_ptr<const service::media::ProjectAssets> assets_;
};

}  // namespace

// All five ports are non-null on return, whatever is missing, so callers can use them without a
// null check. The module pointer isn't kept: each port takes the service pointer as it stands now,
// and a service set on the module afterwards wouldn't be seen.
WorkflowPorts BindWorkflowPorts(
    const generationwiring::module::Module* module,
    std::shared_ptr<repository::projects::WorkspaceRepository> registry) {
  WorkflowPorts ports;
  // A null module and a module without this service end the same way, as a port holding a null
  // pointer.
  ports.generation = std::make_shared<GenerationPort>(module ? module->Service : nullptr);
  ports.tasks = std::make_shared<TaskPort>(module ? module->Tasks : nullptr);
  // The registry comes from the workspace rather than the module, so project names still resolve
  // when module is null.
  ports.projects = std::make_shared<ProjectNamePort>(std::move(registry));
  ports.media = std::make_shared<MediaPort>(module ? module->MediaAssets : nullptr);
  ports.project_assets =
      std::make_shared<ProjectAssetPort>(module ? module->ProjectAssets : nullptr);
  return ports;
}

}  // namespace pluvo::app
