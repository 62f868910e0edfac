// The path and query of a request target as handlers see them: percent escapes decoded
// (a malformed escape stays as it is), "+" read as a blank in the query only, and the
// query's pairs in the order received. Internal to the server.
//
//   RequestTarget t = SplitRequestTarget("/a%20b?q=one+two&q=3");
//   // t.path == "/a b", t.query == {{"q", "one two"}, {"q", "3"}}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pluvo::httpserver::internal {

struct RequestTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};

RequestTarget SplitRequestTarget(std::string_view target);

}  // namespace pluvo::httpserver::internal
