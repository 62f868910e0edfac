// What the coordinator needs of the plug-in runtime: its lifecycle, whether any execution is
// busy, and the routes its registry holds. The application hands in the runtime facade;
// tests hand in a fake whose calls they can gate.
//
//   coordinator.Install(runtime, open_err);
//   PLUVO_TRY(coordinator.Start(ctx));
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generation/catalog.h"

namespace pluvo::service::generation::execution {

class ExecutionRuntime {
 public:
  virtual ~ExecutionRuntime() = default;
  virtual Error Start(const Context& ctx) = 0;
  virtual Error Close(const Context& ctx) = 0;
  // (busy, error): busy when any execution holds work.
  virtual std::pair<bool, Error> AnyBusy(const Context& ctx) = 0;
  virtual std::optional<pluvo::generation::ModelRoute> FindRoute(
      const std::string& route_id) const = 0;
};

}  // namespace pluvo::service::generation::execution
