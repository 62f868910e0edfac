// CLIServices: the host side of CLI generation plug-ins. For each declared sign-in it keeps
// one CLI host (the sign-in, the project binding store, the project locks and the session
// function), registers the sign-in with the login service so that each step holds a lease on
// the package, and builds the package's generation plug-in whose routes refuse to run before
// the user has signed in. Packages that declare the same credential id share one host.
//
// Not synchronised: the package manager runs the activation and retirement callbacks, which
// are the only callers after assembly, one at a time.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "packages/base/result.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "services/server/internal/app/generationwiring/plugins/host.h"
#include "services/server/internal/app/generationwiring/plugins/signins.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::app::generationwiring::plugins {

struct CLIHost {
  gen::pluginrpc::CLIHostServices binding;
  std::shared_ptr<CLIAuthentication> login;
  std::shared_ptr<gen::ProjectStore> projects;
  std::shared_ptr<gen::pluginrpc::ProjectLocks> locks;
  ProjectSessionFunc session;
  bool owned = false;
};

class CLIServices {
 public:
  CLIServices(std::shared_ptr<std::shared_mutex> gate, LoginBusyCheck busy, const Options& options,
              const Dependencies& deps);

  Result<CLIHost*> Resolve(const std::string& plugin_id,
                           const gen::pluginrpc::CLIHostServices& declaration);
  // The generation plug-in of a package with a CLI declaration.
  Result<gen::Plugin> Plugin(const service::pluginstore::Installation& installation);
  // Whether the package's sign-in still has workspace work.
  bool Busy(const service::pluginstore::Installation& installation) const;
  // Closes the sign-ins of hosts that were never registered.
  Error CloseUnowned();

 private:
  Result<std::unique_ptr<CLIHost>> Create(const std::string& plugin_id,
                                          const gen::pluginrpc::CLIHostServices& declaration);
  std::map<std::string, json::Value> Configuration(const std::string& credential_id) const;
  gen::pluginrpc::Client SessionClient(const std::string& plugin_id,
                                       const gen::pluginrpc::CLIHostServices& declaration) const;

  std::map<std::string, std::unique_ptr<CLIHost>> entries_;
  std::shared_ptr<std::shared_mutex> gate_;
  LoginBusyCheck busy_;
  service::pluginstore::Service* installed_;
  Dependencies deps_;
  std::map<std::string, std::map<std::string, json::Value>> configuration_;
  gen::ArtifactSink artifacts_;
  EnvLookup host_env_;
};

}  // namespace pluvo::app::generationwiring::plugins
