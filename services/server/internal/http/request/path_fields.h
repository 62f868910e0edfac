// The check every request field that names a path on this machine passes before the path
// is used: no control byte (a NUL cuts the path short in the system's calls, a line break
// forges a line wherever the path is logged). The refusal names the field, for a 400.
//
//   if (Error bad = request::RefuseControlBytesInPaths({{"directory", body->directory}}))
//     return response::ErrorFromStatus(req, w, 400, bad);
#pragma once

#include <initializer_list>
#include <string_view>

#include "packages/base/error.h"

namespace pluvo::http::request {

struct PathField {
  std::string_view name;  // the field as the client sent it
  std::string_view value;
};

// The first field whose value holds a byte below 0x20 or DEL:
// "路径字段 <name> 含有控制字符 / path field \"<name>\" holds a control character"; none: no error.
[[nodiscard]] Error RefuseControlBytesInPaths(std::initializer_list<PathField> fields);

}  // namespace pluvo::http::request
