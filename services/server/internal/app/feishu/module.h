// The Feishu feature of serve: the bridge over the workspace's Feishu store, the app
// settings, the credential store and the workspace registry, reaching the agent application,
// its journal, the models the runtime offers and the studio's selection cards; and its route
// area (the bot settings and a project's binding). Its loop (Service::Run) is the first the
// workers start.
//
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<service::feishu::Service> bridge,
//                          feishumodule::NewBridge({.store = repos.feishu, ...}));
//   areas.push_back(feishumodule::RouteArea(bridge));
#pragma once

#include <memory>
#include <string>

#include "packages/base/result.h"
#include "services/server/internal/app/agent/picker_options.h"
#include "services/server/internal/http/router/handlers.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/agent/application.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/feishu/service.h"
#include "services/server/internal/service/selections/service.h"

namespace pluvo::app::feishumodule {

// What the bridge uses; every member but the store may be null, and a bridge without one
// goes without what it gives (no agent: no chat message becomes a run).
struct ModuleInputs {
  std::shared_ptr<repository::feishu::Store> store;
  std::shared_ptr<repository::settings::AppSettingRepository> app_settings;
  std::shared_ptr<service::credentials::Service> credentials;
  std::string workspace_dir;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry;
  std::shared_ptr<agentmodule::RuntimeConfigInspector> inspector;
  std::shared_ptr<service::agent::AgentApplication> agent;
  std::shared_ptr<service::chat::Service> chat;
  std::shared_ptr<service::selections::Service> selections;
};

// The bridge; null without a store (a workspace without the Feishu tables).
[[nodiscard]] Result<std::shared_ptr<service::feishu::Service>> NewBridge(ModuleInputs in);

// The bot settings, onboarding and project binding routes over the bridge; without one they
// answer 503 "飞书服务不可用".
[[nodiscard]] http::router::AreaBuilder RouteArea(std::shared_ptr<service::feishu::Service> bridge);

}  // namespace pluvo::app::feishumodule
