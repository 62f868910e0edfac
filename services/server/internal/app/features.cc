// The list of serve's features and core areas: one line each.
#include "services/server/internal/app/feature.h"
#include "services/server/internal/app/features/agentdebug/module.h"
#include "services/server/internal/app/features/agents/module.h"
#include "services/server/internal/app/features/assets/module.h"
#include "services/server/internal/app/features/browserbookmarks/module.h"
#include "services/server/internal/app/features/browserdownloads/module.h"
#include "services/server/internal/app/features/documents/module.h"
#include "services/server/internal/app/features/episodes/module.h"
#include "services/server/internal/app/features/feishu/module.h"
#include "services/server/internal/app/features/generation/module.h"
#include "services/server/internal/app/features/jianyingdrafts/module.h"
#include "services/server/internal/app/features/mcp/module.h"
#include "services/server/internal/app/features/packs/module.h"
#include "services/server/internal/app/features/projects/module.h"
#include "services/server/internal/app/features/settings/module.h"
#include "services/server/internal/app/features/skills/module.h"
#include "services/server/internal/app/features/storage/module.h"
#include "services/server/internal/app/features/system/module.h"
#include "services/server/internal/app/features/workflows/module.h"

namespace pluvo::app {

// Names each feature's Start without calling it; the functions run later, once there is a
// FeatureContext to give them. Position in the list is the only ordering expressed here, so moving
// a line shifts that feature's routes and its loop together. A new feature needs both its include
// above and its entry here: with the include alone it compiles, but this list never hands it out.
// Entries go by namespace, which can differ from the directory, as with browserbookmarks and
// bookmarksmodule. The list is built afresh on every call, so a caller may change its own without
// touching another's.
std::vector<FeatureStart> Features() {
  // One feature a line, the core areas of the API first; the workers start their loops in
  // this order.
  // clang-format off
  return {
      systemmodule::Start,
      projectsmodule::Start,
      documentsmodule::Start,
      assetsmodule::Start,
      settingsmodule::Start,
      generationmodule::Start,
      agentsmodule::Start,
      feishumodule::Start,
      jianyingmodule::Start,
      storagemodule::Start,
      bookmarksmodule::Start,
      agentdebugmodule::Start,
      workflowsmodule::Start,
      packsmodule::Start,
      skillsmodule::Start,
      episodesmodule::Start,
      browserdownloadsmodule::Start,
      mcpmodule::Start,
  };
  // clang-format on
}

}  // namespace pluvo::app
