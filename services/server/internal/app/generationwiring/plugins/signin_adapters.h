// The plug-in host's view of the provider sign-ins: the device-code and browser sign-in
// factories the host builds each CLI plug-in's sign-in with, and the provider sign-in
// service as the host's login registry. Challenges cross the host's interface as the JSON
// the settings pages answer.
//
//   deps.login_factories = {{kDeviceLoginService, DeviceLoginFactory()},
//                           {kInteractiveLoginService, InteractiveLoginFactory()}};
//   deps.logins = LoginRegistryOver(provider_connections);
//   deps.account = AccountsOver(credentials);
//   deps.cli_async = CLIAsyncOver();
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "services/server/internal/app/generationwiring/plugins/host.h"
#include "services/server/internal/app/generationwiring/plugins/signins.h"

namespace pluvo::service::providerconnection::login {
class Service;
}  // namespace pluvo::service::providerconnection::login
namespace pluvo::service::credentials {
class Service;
}  // namespace pluvo::service::credentials

namespace pluvo::app::generationwiring::plugins {

// "device-login@1".
LoginFactory DeviceLoginFactory();
// "interactive-login@1".
LoginFactory InteractiveLoginFactory();
// Registers each plug-in sign-in with the service, which then owns it.
std::shared_ptr<LoginRegistry> LoginRegistryOver(
    std::shared_ptr<service::providerconnection::login::Service> service);

// Runs a CLI plug-in's asynchronous provider under its sign-in and its project sessions:
// submissions refused before the provider is reached fail as not submitted.
CLIAsyncWrapper CLIAsyncOver();

// The credential service's account handle of a slot, its identity kept under the key.
std::function<std::shared_ptr<LoginAccount>(const std::string& slot, const std::string& key)>
AccountsOver(std::shared_ptr<service::credentials::Service> credentials);

}  // namespace pluvo::app::generationwiring::plugins
