#include "services/server/internal/app/features/skills/module.h"

#include <memory>

#include "services/server/internal/http/packs/routes.h"
#include "services/server/internal/http/packs/skill_endpoints.h"
#include "services/server/internal/service/agentskill/service.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/skill/registry.h"

namespace pluvo::app::skillsmodule {

Result<Feature> Start(const FeatureContext& shared, const kernel::ModuleContext&) {
  std::shared_ptr<const service::skill::Registry> registry = shared.skill_registry;
  std::shared_ptr<const service::projectpackscope::Service> scopes = shared.pack_scopes;
  std::shared_ptr<const service::agentskill::Service> local_skills = shared.agent_skills;
  return Feature{.routes = [registry, scopes, local_skills](http::router::Handlers& handlers) {
    if (registry) {
      handlers.feature_routes.push_back(
          http::packs::Routes(http::packs::NewSkills(registry, scopes)));
    }
    if (local_skills) {
      handlers.feature_routes.push_back(http::packs::Routes(
          http::packs::NewPiSkills(http::packs::PiSkillServiceOver(local_skills))));
    }
  }};
}

}  // namespace pluvo::app::skillsmodule
