/*
 * The returned builder holds a share of the bridge service until it runs, then fills the feishu
 * slot with handlers over it.
 */
#include "services/server/internal/app/route_areas.h"
#include "services/server/internal/http/feishu/feishu.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::app {

http::router::AreaBuilder FeishuRouteArea(std::shared_ptr<service::feishu::Service> bridge) {
  return [bridge](http::router::Handlers& handlers) {
    handlers.feishu = http::feishu::New(http::feishu::BridgeService(bridge));
  };
}

}  // namespace pluvo::app
