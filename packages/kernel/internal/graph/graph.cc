/*
 * Sorts modules topologically in three passes over the node list. The first maps each service to
 * its provider, the second turns requirements into edges, and the third repeatedly places the
 * lowest-index vertex that waits for nothing. Indices into nodes identify vertices throughout, so
 * registration order doubles as the tie-break. The first failure ends the call, which means
 * duplicates are reported before missing services, and missing services before cycles.
 */
#include "packages/kernel/internal/graph/graph.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::kernel::internal::graph {

const Error& ErrMissingDependency() {
  static const Error err = Sentinel("missing dependency");
  return err;
}

const Error& ErrDuplicateProvider() {
  static const Error err = Sentinel("duplicate provider");
  return err;
}

const Error& ErrDependencyCycle() {
  static const Error err = Sentinel("dependency cycle");
  return err;
}

namespace {

// The root provides with no node index.
using Provider = std::optional<size_t>;

struct Vertex {
  std::vector<size_t> dependents;
  std::set<size_t> providers;  // providers that already have an edge to this vertex
  // Distinct providers not yet placed; the vertex is ready once this reaches zero.
  size_t in_degree = 0;
  bool placed = false;
};

}  // namespace

Result<std::vector<std::string>> Order(const std::vector<Node>& nodes,
                                       const std::vector<std::string>& root_services) {
  std::map<std::string, Provider, std::less<>> providers;
  for (const std::string& id : root_services) {
    std::string_view trimmed = strings::TrimSpace(id);
    if (!trimmed.empty()) providers.emplace(std::string(trimmed), std::nullopt);
  }

  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    if (!seen.insert(node.id).second)
      return Errorf("%w: module %q", ErrDuplicateProvider(), node.id);
    for (const std::string& id : node.provides) {
      std::string_view trimmed = strings::TrimSpace(id);
      if (trimmed.empty()) continue;
      auto it = providers.find(trimmed);
      // This also catches a service listed twice by one module, which is then named as both
      // providers. Repeats within root_services are merged silently by emplace above.
      if (it != providers.end()) {
        std::string earlier = it->second ? nodes[*it->second].id : "root";
        return Errorf("%w: service %q is provided by %q and %q", ErrDuplicateProvider(), trimmed,
                      earlier, node.id);
      }
      providers.emplace(std::string(trimmed), i);
    }
  }

  std::vector<Vertex> vertices(nodes.size());
  auto add_edge = [&](size_t from, size_t to) {
    // dependents and in_degree change together here, so placing a provider later takes off exactly
    // what was added.
    if (!vertices[to].providers.insert(from).second) return;
    vertices[from].dependents.push_back(to);
    ++vertices[to].in_degree;
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const std::string& id : nodes[i].required) {
      auto it = providers.find(strings::TrimSpace(id));
      if (it == providers.end()) {
        return Errorf("%w: module %q requires service %q", ErrMissingDependency(), nodes[i].id, id);
      }
      // A module that requires its own service gets an edge to itself, never becomes ready and
      // ends up in the cycle error.
      if (it->second) add_edge(*it->second, i);
    }
    for (const std::string& id : nodes[i].optional) {
      auto it = providers.find(strings::TrimSpace(id));
      if (it != providers.end() && it->second) add_edge(*it->second, i);
    }
  }

  std::vector<std::string> order;
  order.reserve(nodes.size());
  while (order.size() < nodes.size()) {
    std::optional<size_t> ready;
    // The scan starts again from index 0 after each placement, because placing a module may free
    // one registered earlier.
    for (size_t i = 0; i < nodes.size() && !ready; ++i) {
      if (!vertices[i].placed && vertices[i].in_degree == 0) ready = i;
    }
    // Nothing is ready but modules remain, so there is a cycle. The list also holds modules that
    // only wait behind it.
    if (!ready) {
      std::vector<std::string> waiting;
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (!vertices[i].placed) waiting.push_back(nodes[i].id);
      }
      return Errorf("%w: modules %s", ErrDependencyCycle(), strings::JoinStrings(waiting, ", "));
    }
    vertices[*ready].placed = true;
    order.push_back(nodes[*ready].id);
    for (size_t dependent : vertices[*ready].dependents) --vertices[dependent].in_degree;
  }
  return order;
}

}  // namespace pluvo::kernel::internal::graph
