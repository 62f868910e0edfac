// The collaborators of one generation service view, shared by the files of this library
// only: callers reach them through the service's operations.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "services/server/internal/service/generation/core/generation_service.h"

namespace pluvo::service::generation::core {

// The plug-in runtime as installed now, shared by every view; installation happens once at
// assembly, reads happen on every request.
struct PluginInstallation {
  mutable std::shared_mutex mu;
  std::shared_ptr<generationplugins::Runtime> runtime;
  Error error;

  catalog::InstalledPlugins Get() const {
    std::shared_lock lock(mu);
    return {.runtime = runtime, .installation_error = error};
  }
};

struct GenerationService::Fields {
  Fields(std::shared_ptr<tasks::Service> tasks, execution::CoordinatorDependencies coordinator)
      : execution(std::move(coordinator)), generation_tasks(std::move(tasks)) {}

  std::string account_id;
  ProjectWriteGuard project_write_guard;
  execution::GenerationCoordinator execution;
  std::shared_ptr<CredentialReader> credentials;
  std::shared_ptr<generationengine::artifacts::Store> artifact_store;
  std::shared_ptr<const GenerationPolicy> settings;
  std::shared_ptr<WorkspaceAdmission> workspace_admission;
  std::optional<preferences::Service> generation_preferences;
  std::shared_ptr<const tasks::Notifications> generation_notifications;
  std::shared_ptr<tasks::Service> generation_tasks;
  std::optional<media::MediaAssets> media_assets;
  std::shared_ptr<const media::ProjectAssets> project_assets;  // never in an account view
  std::shared_ptr<inputs::DocumentSource> documents;
  std::shared_ptr<const voicepreview::Service> voice_previews;
  std::shared_ptr<inputs::PromptSource> prompt_references;

  // Components the service owns; each is shared by every view.
  std::shared_ptr<PluginInstallation> plugins = std::make_shared<PluginInstallation>();
  std::shared_ptr<const catalog::CatalogViews> catalog;
  // The document resources selections under an account are checked against.
  std::shared_ptr<selected::DocumentResourceSource> selection_documents;
  // Built over the unbound collaborators above; it binds itself to each request's account.
  std::shared_ptr<const selected::SelectedGenerationAssets> selected_assets;
  // The generation list assets; they bind each request's account themselves.
  std::shared_ptr<const lists::GenerationListAssetService> list_assets;
};

}  // namespace pluvo::service::generation::core
