// The list of serve's features: one line each.
#include "services/server/internal/app/feature.h"
#include "services/server/internal/app/features/browserbookmarks/module.h"
#include "services/server/internal/app/features/feishu/module.h"
#include "services/server/internal/app/features/jianyingdrafts/module.h"
#include "services/server/internal/app/features/storage/module.h"

namespace pluvo::app {

std::vector<FeatureStart> Features() {
  // The Feishu bridge's loop is the first the workers start.
  return {
      feishumodule::Start,
      jianyingmodule::Start,
      storagemodule::Start,
      bookmarksmodule::Start,
  };
}

}  // namespace pluvo::app
