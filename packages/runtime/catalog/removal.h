// Removing a runtime project: an uninstall of a managed project or a detach of an attached
// local source. Its services are stopped, its trees moved aside under a removal journal, its
// row deleted (the commit point) and the moved trees deleted, with its data on request. A
// failure before the row is gone puts the trees back; one after it leaves the journal for
// the next attempt. An external project's own source and data are never touched.
//
//   PLUVO_ASSIGN_OR_RETURN(records::Installation rec,
//                          StartProjectRemoval(rt, ops, catalog, "demo", {.delete_data = true}));
//   PLUVO_TRY(ops.WaitInstallation(ctx, rec.id));  // "succeeded", "卸载完成"
#pragma once

#include <string_view>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "packages/runtime/catalog/catalog.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/project_operations.h"
#include "packages/runtime/records/installation.h"

namespace pluvo::runtime::catalog {

struct RemoveProjectOptions {
  bool delete_data = false;  // also the project's runtime data directory
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("deleteData", &RemoveProjectOptions::delete_data, json::kOmitEmpty));
};

// Starts a "detach" for an external project and an "uninstall" otherwise; an invalid id or
// a project that is not installed starts nothing.
Result<records::Installation> StartProjectRemoval(handle::Runtime& rt,
                                                  install::ProjectOperations& ops,
                                                  const Catalog& catalog, std::string_view id,
                                                  RemoveProjectOptions options);
// The same removal in the caller's context, without progress or log lines.
Error RemoveProject(handle::Runtime& rt, const Context& ctx, std::string_view id,
                    RemoveProjectOptions options);
// The removal body; progress and log may be empty.
Error RemoveProjectWithObservers(handle::Runtime& rt, const Context& ctx, std::string_view id,
                                 bool delete_data, const install::InstallationReporter& progress,
                                 const records::InstallationLogReporter& log);

}  // namespace pluvo::runtime::catalog
