// The workflow conversions of the step to version 5: a canvas of graph schema 1 becomes
// graph schema 2, its embedded flow template an ordinary flow node with one input node and
// one edge per contract input; a stored input value becomes a collection value.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string graph, migrations::UpgradeWorkflowGraphV5(stored));
//   PLUVO_ASSIGN_OR_RETURN(std::string value, migrations::CollectionValueV5(R"({"url":"u"})"));
//   // {"items":[{"url":"u"}]}
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::repository::migrations {

// The canvas at graph schema 2, written compact with its members in name order; a canvas
// already at schema 2 comes back unchanged. Other versions fail with "unsupported
// workflow graph version %d; original data preserved".
[[nodiscard]] Result<std::string> UpgradeWorkflowGraphV5(std::string_view canvas);

// A media input value as a collection {"items": [...]}: a collection stays as it is, a
// single entry with a non-blank assetId, url or text becomes its only item, any other
// single entry an empty collection.
[[nodiscard]] Result<std::string> CollectionValueV5(std::string_view value);

}  // namespace pluvo::repository::migrations
