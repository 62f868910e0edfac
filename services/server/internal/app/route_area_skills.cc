/*
 * Fills the two skill slots independently, one from the registry and one from the local skills.
 * The scopes are not tested: they go along with the registry, null or not, and have no use without
 * it.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/packs/skill_endpoints.h"

namespace pluvo::app {

http::router::AreaBuilder SkillRouteArea(
    std::shared_ptr<const service::skill::Registry> registry,
    std::shared_ptr<const service::projectpackscope::Service> scopes,
    std::shared_ptr<const service::agentskill::Service> local_skills) {
  return [registry = std::move(registry), scopes = std::move(scopes),
          local_skills = std::move(local_skills)](http::router::Handlers& handlers) {
    if (registry) handlers.skills = http::packs::NewSkills(registry, scopes);
    if (local_skills) {
      handlers.pi_skills = http::packs::NewPiSkills(http::packs::PiSkillServiceOver(local_skills));
    }
  };
}

}  // namespace pluvo::app
