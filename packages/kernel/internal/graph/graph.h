// Order: the start order of modules from what each requires, may use and provides. The
// earliest-registered module that is ready always goes next, so modules without
// dependencies start in registration order.
//
//   std::vector<Node> nodes = {{.id = "http", .required = {"db"}},
//                              {.id = "database", .provides = {"db"}}};
//   Result<std::vector<std::string>> order = Order(nodes, {});  // database, http
#pragma once

#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::kernel::internal::graph {

// The ordering's failures, tested by identity. The kernel translates them into its own.
const Error& ErrMissingDependency();  // "missing dependency"
const Error& ErrDuplicateProvider();  // "duplicate provider"
const Error& ErrDependencyCycle();    // "dependency cycle"

// One module as the ordering sees it.
struct Node {
  std::string id;
  std::vector<std::string> required;  // must be provided before this module starts
  std::vector<std::string> optional;  // the same, but only when some module provides them
  std::vector<std::string> provides;
};

// The node ids in start order. root_services are provided before any module starts.
[[nodiscard]] Result<std::vector<std::string>> Order(const std::vector<Node>& nodes,
                                                     const std::vector<std::string>& root_services);

}  // namespace pluvo::kernel::internal::graph
