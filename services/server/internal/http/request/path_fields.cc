/*
 * Scans the fields in the order given and stops at the first bad one, so a refusal names a single
 * field.
 */
#include "services/server/internal/http/request/path_fields.h"

#include <algorithm>
#include <string>

#include "packages/base/format.h"

namespace pluvo::http::request {

Error RefuseControlBytesInPaths(std::initializer_list<PathField> fields) {
  for (const PathField& field : fields) {
    const bool control = std::any_of(field.value.begin(), field.value.end(), [](char c) {
      // Where char is signed, bytes of UTF-8 text such as 0xE8 are negative and would pass for
      // values below 0x20 without this cast.
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte == 0x7f;
    });
    if (control) {
      return Error(Sprintf("路径字段 %s 含有控制字符 / path field %q holds a control character",
                           field.name, field.name),
                   ErrorKind::kInvalidInput);
    }
  }
  return Error();
}

}  // namespace pluvo::http::request
