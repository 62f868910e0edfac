// The shape rules every host service applies to what plug-in code sends: a bounded request
// holding exactly one JSON value of the expected record, and relative paths that stay
// inside the directory they are resolved in.
//
//   StageRequest request;
//   PLUVO_TRY(DecodeHostRequest(input, &request));
//   PLUVO_ASSIGN_OR_RETURN(std::string name, LocalPath(request.input));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packages/base/json.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"

namespace pluvo::service::plugintoolhost {

inline constexpr size_t kMaxHostRequest = 1 << 20;

// The request as the record; trailing data, an undeclared field or a wrong type is
// kErrHostRequest, a size outside 1 byte to 1 MiB kErrHostRequestSize.
template <typename T>
[[nodiscard]] Error DecodeHostRequest(const json::Raw& input, T* out) {
  const std::string& text = input.text();
  if (text.empty() || text.size() > kMaxHostRequest) return kErrHostRequestSize;
  if (json::UnmarshalComplete(text, out)) return kErrHostRequest;
  return Error();
}

// The cleaned path when it is relative, stays below its directory and holds no NUL, CR
// or LF; kErrNotRelative otherwise.
[[nodiscard]] Result<std::string> LocalPath(std::string_view path);

// Holds a NUL, carriage return or line feed.
[[nodiscard]] bool HasLineBreakOrNul(std::string_view text);

}  // namespace pluvo::service::plugintoolhost
