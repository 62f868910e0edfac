// The JianYing export of episodes, part of the assets module once the media facade has its
// library: the generation module built it over the document timelines, the media facade
// and the settings service's drafts root.
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/app/generation/module/module.h"

namespace pluvo::app {

Error ApplicationAssembly::WireJianyingDrafts(const Context&, const kernel::ModuleContext&) {
  if (generation_module) jianying_drafts = generation_module->JianyingDraft;
  return Error();
}

}  // namespace pluvo::app
