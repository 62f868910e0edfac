// What the module's tests give the plug-in host in place of the settings service.
#pragma once

#include <string>
#include <vector>

#include "services/server/internal/app/generation/plugins/host.h"

namespace pluvo::app::generation::module::testing {

// The settings service as the plug-in host sees it; registrations are accepted.
class AcceptingSetups final : public plugins::ProviderSetups {
 public:
  plugins::GenerationSetupResolver GenerationProviderSetupResolver(std::string) override {
    return [](const Context&) -> Result<::pluvo::generation::SetupValues> {
      return ::pluvo::generation::SetupValues{};
    };
  }
  Error RegisterGenerationProviderSetup(const ::pluvo::generation::Plugin&,
                                        const std::vector<std::string>&) override {
    return Error();
  }
  void SetGenerationSetupMutation(plugins::GenerationSetupMutation) override {}
};

}  // namespace pluvo::app::generation::module::testing
