// What the module's tests give the plug-in host in place of the settings service.
#pragma once

#include <string>
#include <vector>

#include "services/server/internal/app/generationwiring/plugins/host.h"

namespace pluvo::app::generationwiring::module::testing {

// The settings service as the plug-in host sees it; registrations are accepted.
class AcceptingSetups final : public plugins::ProviderSetups {
 public:
  plugins::GenerationSetupResolver GenerationProviderSetupResolver(std::string) override {
    return [](const Context&) -> Result<generationengine::SetupValues> {
      return generationengine::SetupValues{};
    };
  }
  Error RegisterGenerationProviderSetup(const generationengine::Plugin&,
                                        const std::vector<std::string>&) override {
    return Error();
  }
  void SetGenerationSetupMutation(plugins::GenerationSetupMutation) override {}
};

}  // namespace pluvo::app::generationwiring::module::testing
