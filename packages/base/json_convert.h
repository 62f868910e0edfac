// Conversion between two declared records that share one JSON form: the source encoded as
// MarshalChecked writes it and decoded strictly into the target, so that a key the target does
// not declare fails instead of being dropped. For a package's own view of another's record.
//
//   PLUVO_ASSIGN_OR_RETURN(tools::ProjectSummary view,
//                          json::Convert<tools::ProjectSummary>(metadata));
#pragma once

#include <string>

#include "packages/base/json.h"
#include "packages/base/result.h"

namespace pluvo::json {

template <typename To, typename From>
[[nodiscard]] Result<To> Convert(const From& from) {
  PLUVO_ASSIGN_OR_RETURN(std::string text, MarshalChecked(from));
  To to;
  PLUVO_TRY(UnmarshalComplete(text, &to));
  return to;
}

}  // namespace pluvo::json
