// Handlers: the bag the route table is registered from. It carries the four access
// checks the router's middleware and guard call, one slot per handler group of the areas
// that are not features, whose routes the table's own files register, and the routes of the
// features, each registered by its handler package (a feature adds its routes there, never a
// slot here). A slot nobody fills stays empty and leaves its routes unregistered (health
// excepted: it always answers), and an empty access check lets its member answer as it does
// without one.
//
//   routes::Handlers handlers;
//   handlers.require_project_writable = [&docs](std::string_view id) {
//     return docs.RequireProjectWritable(id);
//   };
//   handlers.projects = projects::NewProjects(lifecycle, metadata, platform::id::RandomID);
//   routes::Register(router, handlers);
#pragma once

#include <optional>
#include <vector>

#include "services/server/internal/http/agentroutes/agent_attachments.h"
#include "services/server/internal/http/agentroutes/agent_chat.h"
#include "services/server/internal/http/agentroutes/agent_events.h"
#include "services/server/internal/http/agentroutes/agent_messages.h"
#include "services/server/internal/http/agentroutes/agent_runtime.h"
#include "services/server/internal/http/agentroutes/agent_sessions.h"
#include "services/server/internal/http/generationroutes/generation_list_assets.h"
#include "services/server/internal/http/generationroutes/generation_preferences.h"
#include "services/server/internal/http/generationroutes/generation_queues.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/middleware/project_read_only.h"
#include "services/server/internal/http/middleware/web_account.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/routes/api_groups.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/settings/provider_credentials.h"
#include "services/server/internal/http/settings/settings.h"

namespace pluvo::http::routes {

struct Handlers {
  // The project belongs to the account (the web account check).
  middleware::AccountProjectCheck require_account_project;
  // The agent session belongs to the request's account (the web account check).
  middleware::AccountSessionCheck require_account_session;
  // An agent run's bearer token, for the web agent bridge; empty without an agent.
  middleware::RunAuthorizer authorize_agent_run;
  // The project may be written (the read-only guard of every API route).
  middleware::ProjectWriteCheck require_project_writable;

  std::optional<agentroutes::AgentSessions> agent_sessions;
  std::optional<agentroutes::AgentMessages> agent_messages;
  std::optional<agentroutes::AgentPermissions> agent_permissions;
  std::optional<agentroutes::AgentEvents> agent_events;
  std::optional<agentroutes::AgentChat> agent_chat;
  std::optional<agentroutes::AgentAttachments> agent_attachments;
  std::optional<agentroutes::AgentRuntime> agent_runtime;
  std::optional<settings::ModelPlugins> model_plugins;
  std::optional<settings::ProviderCredentials> provider_credentials;
  std::optional<settings::Settings> settings;
  std::optional<generationroutes::GenerationTasks> generation_tasks;
  std::optional<generationroutes::GenerationPreferences> generation_preferences;
  std::optional<generationroutes::GenerationQueues> generation_queues;
  std::optional<generationroutes::GenerationQueueSettings> generation_queue_settings;
  std::optional<generationroutes::GenerationListAssets> generation_list_assets;

  // The features' routes, each registered by its handler package (api_groups.h), in the
  // order added.
  std::vector<FeatureRoutes> feature_routes;
};

}  // namespace pluvo::http::routes
