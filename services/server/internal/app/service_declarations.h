// The services the headers of the serve assembly hand between its modules, features and area
// builders, declared once: those headers hold them by pointer, and including each service's
// own header there would make every feature recompile with every service.
//
//   #include "services/server/internal/app/service_declarations.h"
//   std::shared_ptr<service::settings::Settings> settings;
#pragma once

namespace pluvo::repository::settings {
class AppSettingRepository;
}  // namespace pluvo::repository::settings

namespace pluvo::service::workspacestate {
class Service;
}  // namespace pluvo::service::workspacestate
namespace pluvo::service::credentials {
class Service;
}  // namespace pluvo::service::credentials
namespace pluvo::service::settings {
class Settings;
}  // namespace pluvo::service::settings
namespace pluvo::service::runtimemanager {
class Manager;
}  // namespace pluvo::service::runtimemanager
namespace pluvo::service::runtimemanager::runtimetools {
class Service;
}  // namespace pluvo::service::runtimemanager::runtimetools
namespace pluvo::service::providerconnection::models {
class Connections;
}  // namespace pluvo::service::providerconnection::models
namespace pluvo::service::providerconnection::piaccount {
class Manager;
}  // namespace pluvo::service::providerconnection::piaccount
namespace pluvo::service::providerconnection::login {
class Service;
}  // namespace pluvo::service::providerconnection::login
namespace pluvo::service::media {
class MediaAssets;
class ProjectAssets;
}  // namespace pluvo::service::media
namespace pluvo::service::assetcatalog {
class Library;
namespace assetuse {
struct Service;
}  // namespace assetuse
}  // namespace pluvo::service::assetcatalog
namespace pluvo::service::generation::core {
class GenerationService;
}  // namespace pluvo::service::generation::core
namespace pluvo::service::pluginstore {
class PluginMCPServers;
class Service;
class RuntimeAssets;
class ToolSessions;
}  // namespace pluvo::service::pluginstore
namespace pluvo::service::events {
class AgentEventBroker;
}  // namespace pluvo::service::events
namespace pluvo::service::browserdownload {
class CreationCandidateList;
}  // namespace pluvo::service::browserdownload
namespace pluvo::service::promptpacks {
class PromptPackService;
}  // namespace pluvo::service::promptpacks
namespace pluvo::service::projectpackscope {
class ProjectConfigStore;
class Service;
}  // namespace pluvo::service::projectpackscope
namespace pluvo::service::promptlibrary {
class Service;
}  // namespace pluvo::service::promptlibrary
namespace pluvo::service::skill {
class Registry;
}  // namespace pluvo::service::skill
namespace pluvo::service::agentskill {
class Service;
}  // namespace pluvo::service::agentskill
namespace pluvo::service::chat {
class Service;
}  // namespace pluvo::service::chat
namespace pluvo::service::agentapp {
class AgentApplication;
}  // namespace pluvo::service::agentapp
namespace pluvo::service::agentdebug {
class Store;
}  // namespace pluvo::service::agentdebug

namespace pluvo::http::settings {
class ModelPluginExtensions;
}  // namespace pluvo::http::settings
namespace pluvo::http::agentroutes {
class API;
class SessionSources;
}  // namespace pluvo::http::agentroutes

namespace pluvo::app::agentmodule {
class RuntimeConfigInspector;
}  // namespace pluvo::app::agentmodule
namespace pluvo::app::generationwiring::module {
class Module;
}  // namespace pluvo::app::generationwiring::module
