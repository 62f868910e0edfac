// JSON builders for the tests of this directory: nodes, edges, graphs and flows written
// the way the web client sends them.
//
//   std::string graph = graphtest::Graph({graphtest::Node("a", "text")}, {});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::service::workflow::graphtest {

// A node with extra members after the required ones.
inline std::string Node(std::string_view id, std::string_view kind, std::string_view extra = "") {
  return Sprintf(R"({"id":%q,"kind":%q,"position":{"x":1,"y":2}%s%s})", id, kind,
                 extra.empty() ? "" : ",", extra);
}

inline std::string Edge(std::string_view id, std::string_view source, std::string_view source_port,
                        std::string_view target, std::string_view target_port) {
  return Sprintf(R"({"id":%q,"source":%q,"sourcePort":%q,"target":%q,"targetPort":%q})", id, source,
                 source_port, target, target_port);
}

inline std::string Graph(const std::vector<std::string>& nodes,
                         const std::vector<std::string>& edges, int64_t version = 3) {
  return Sprintf(R"({"schemaVersion":%d,"nodes":[%s],"edges":[%s]})", version,
                 strings::JoinStrings(nodes, ","), strings::JoinStrings(edges, ","));
}

// A flow of schema version 2 around a private graph, with extra members at the end.
inline std::string Flow(std::string_view graph, std::string_view extra = "") {
  return Sprintf(R"({"schemaVersion":2,"privateGraph":%s,"publicContract":{}%s%s})", graph,
                 extra.empty() ? "" : ",", extra);
}

}  // namespace pluvo::service::workflow::graphtest
