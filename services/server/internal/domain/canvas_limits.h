// The size bounds of a workflow canvas graph: the graph validation refuses a graph above
// them, and the stored-canvas normalisers refuse to grow a canvas past them.
//
//   if (nodes.size() > domain::kCanvasMaxNodes) { /* refuse */ }
#pragma once

#include <cstddef>

namespace pluvo::domain {

inline constexpr size_t kCanvasMaxNodes = 200;
inline constexpr size_t kCanvasMaxEdges = 400;

}  // namespace pluvo::domain
