// The pack and skill features' own routes: on the API group the packs with their contents,
// categories, entries, export, reset and resources under /api/v1/packs, the prompt library's
// categories and presets, the pack skills under /api/v1/skills and the coding agent's local
// skills under /api/v1/pi-skills; on the project group a project's pack settings at
// /prompt-packs. Each handler group registers on its own, so a feature leaves out the groups
// it has no service for.
//
//   handlers.feature_routes.push_back(packs::Routes(packs::NewPromptPacks(service)));
//   handlers.feature_routes.push_back(packs::Routes(packs::NewSkills(registry, scopes)));
#pragma once

#include "services/server/internal/http/packs/project_prompt_packs.h"
#include "services/server/internal/http/packs/prompt_library.h"
#include "services/server/internal/http/packs/prompt_packs.h"
#include "services/server/internal/http/packs/skill_endpoints.h"
#include "services/server/internal/http/routes/api_groups.h"

namespace pluvo::http::packs {

// None of these paths names a project, so the read-only guard lets them all pass.
void RegisterRoutes(routes::APIGroups& groups, const PromptPacks& handler);
void RegisterRoutes(routes::APIGroups& groups, const PromptLibrary& handler);
void RegisterRoutes(routes::APIGroups& groups, const Skills& handler);
void RegisterRoutes(routes::APIGroups& groups, const PiSkills& handler);
// GET and PUT /api/v1/projects/:projectId/prompt-packs.
void RegisterRoutes(routes::APIGroups& groups, const ProjectPromptPacks& handler);

// RegisterRoutes over handler, for the route table to call.
[[nodiscard]] routes::FeatureRoutes Routes(PromptPacks handler);
[[nodiscard]] routes::FeatureRoutes Routes(PromptLibrary handler);
[[nodiscard]] routes::FeatureRoutes Routes(Skills handler);
[[nodiscard]] routes::FeatureRoutes Routes(PiSkills handler);
[[nodiscard]] routes::FeatureRoutes Routes(ProjectPromptPacks handler);

}  // namespace pluvo::http::packs
