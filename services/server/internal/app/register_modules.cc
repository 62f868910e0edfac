// The ten application modules, in start order. Each requires the service of the one
// before it, so the kernel starts them exactly in this order and closes them in reverse:
// the background loops are waited for first and the databases are closed last.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/thrown_text.h"
#include "services/server/internal/app/application.h"
#include "services/server/internal/app/application_module.h"
#include "services/server/internal/app/service_keys.h"

namespace pluvo::app {

// Wraps a wiring step into the start function the kernel calls. The order is step, lifecycle hook,
// then export, and the first error ends it, so a module whose step or hook failed never exports
// its value.
kernel::ModuleStart Application::ModuleStartWithExport(
    kernel::ModuleID id, WiringStep step,
    std::function<Error(const kernel::ModuleContext& module)> export_value) {
  // The closure keeps a bare pointer to the application, which must outlive the kernel's use of
  // it.
  return [this, id = std::move(id), step = std::move(step), export_value = std::move(export_value)](
             const Context& ctx, const kernel::ModuleContext& module) -> Error {
    Error result;
    try {
      result = [&]() -> Error {
        if (Error ended = ctx.Err()) return ended;
        // The cause stays wrapped under the module's name, so a failing settings step reads
        // "starting settings: ..." and can still be matched by its original error. The hook's
        // error below is passed on as it is.
        if (Error err = step(ctx, module)) return Errorf("starting %s: %w", id, err);
        if (config_.lifecycle_after_module) {
          if (Error err = config_.lifecycle_after_module(ctx, id, module)) return err;
        }
        // The context is checked again because it may have ended while the step or hook ran;
        // without this a cancelled start would still publish its service.
        if (Error ended = ctx.Err()) return ended;
        return export_value(module);
      }();
    } catch (...) {
      // Exceptions end here and become an ordinary error, so none crosses into the kernel and the
      // cancellation below runs for them too.
      result = Errorf("starting %s: %v", id,
                      ThrownText(std::current_exception(),
                                 {.errors = false, .texts = false, .unknown = "unknown panic"}));
    }
    // Requests, background loops and a waiting Start see the failure at once.
    if (result) cancel_();
    return result;
  };
}

// Declares the modules to the kernel without starting anything; the steps run later, when the
// kernel calls the start functions.
Error Application::RegisterModules() {
  // The start functions hold this plain pointer, so the assembly must stay in place as long as
  // they can be called.
  ApplicationAssembly* a = assembly_.get();
  // Turns a member function of the assembly into a wiring step, so the table can name steps
  // directly.
  auto on_assembly =
      [a](Error (ApplicationAssembly::*step)(const Context&, const kernel::ModuleContext&)) {
        return [a, step](const Context& ctx, const kernel::ModuleContext& module) {
          return (a->*step)(ctx, module);
        };
      };
  // Modules with no value to hand over still provide a marker service, because the order is
  // expressed through required services.
  const std::function<Marker()> no_value = [] { return Marker{}; };

  struct Declaration {
    kernel::ModuleID id;
    std::vector<kernel::ServiceID> required;
    kernel::ServiceID provides;
    kernel::ModuleStart start;
  };
  // A new module must require the service of its predecessor, and its successor must require the
  // new one. If plugins required settings alone, nothing would place it after business and assets.
  // The export functions of database and http run after their steps, so they read the databases
  // and the router as those steps left them.
  const std::vector<Declaration> modules = {
      {"database",
       {},
       kDatabaseService.ID(),
       ApplicationModule<std::shared_ptr<repository::resources::DatabaseResources>>(
           "database", on_assembly(&ApplicationAssembly::WireDatabase), kDatabaseService,
           [a] { return a->databases; })},
      {"settings",
       {kDatabaseService.ID()},
       kSettingsService.ID(),
       ApplicationModule("settings", on_assembly(&ApplicationAssembly::WireSettings),
                         kSettingsService, no_value)},
      {"generation-services",
       {kDatabaseService.ID(), kSettingsService.ID()},
       kGenerationServicesService.ID(),
       ApplicationModule("generation-services",
                         on_assembly(&ApplicationAssembly::WireGenerationServices),
                         kGenerationServicesService, no_value)},
      {"business",
       {kGenerationServicesService.ID()},
       kBusinessService.ID(),
       ApplicationModule("business", on_assembly(&ApplicationAssembly::WireServices),
                         kBusinessService, no_value)},
      {"assets",
       {kBusinessService.ID()},
       kAssetsService.ID(),
       ApplicationModule("assets", on_assembly(&ApplicationAssembly::WireAssets), kAssetsService,
                         no_value)},
      {"plugins",
       {kAssetsService.ID(), kSettingsService.ID()},
       kPluginsService.ID(),
       ApplicationModule("plugins", on_assembly(&ApplicationAssembly::WireGenerationHost),
                         kPluginsService, no_value)},
      {"generation-start",
       {kPluginsService.ID(), kAssetsService.ID()},
       kGenerationStartedService.ID(),
       ApplicationModule("generation-start", on_assembly(&ApplicationAssembly::StartGeneration),
                         kGenerationStartedService, no_value)},
      {"agent",
       {kGenerationStartedService.ID(), kDatabaseService.ID()},
       kAgentService.ID(),
       ApplicationModule("agent", on_assembly(&ApplicationAssembly::WireAgent), kAgentService,
                         no_value)},
      {"http",
       {kAgentService.ID(), kAssetsService.ID()},
       kHTTPService.ID(),
       ApplicationModule<httpserver::Handler>(
           "http",
           [this](const Context& ctx, const kernel::ModuleContext& module) {
             // WireHTTP and StartWorkers belong to the application, not the assembly, so
             // on_assembly cannot wrap them.
             return WireHTTP(ctx, module);
           },
           kHTTPService, [this] { return router_.AsHandler(); })},
      {"workers",
       {kHTTPService.ID()},
       kWorkersService.ID(),
       ApplicationModule(
           "workers",
           [this](const Context& ctx, const kernel::ModuleContext& module) {
             return StartWorkers(ctx, module);
           },
           kWorkersService, no_value)},
  };
  // Registration stops at the first error and returns it; modules registered before that stay
  // registered.
  for (const Declaration& declaration : modules) {
    PLUVO_TRY(host_.Register({.id = declaration.id,
                              .required = declaration.required,
                              .provides = {declaration.provides},
                              .start = declaration.start}));
  }
  return Error();
}

}  // namespace pluvo::app
