// A start-up check that found a setting wrong and that waiting would not mend: the start
// ends with one line naming the setting to fix, and the serve command exits with it
// instead of answering "not ready" for ever.
//
//   if (!box) return RefuseStart("QUORVEL_SECRETS_KEY is not the deployment's key", cause);
//   ...
//   if (const StartRefusal* refusal = FindStartRefusal(err)) std::cerr << refusal->line;
#pragma once

#include <string>

#include "packages/base/error.h"

namespace pluvo::app {

struct StartRefusal {
  std::string line;  // one line, naming the setting to fix
};

// An error whose text is line (its line ends folded into spaces) carrying the refusal;
// cause stays testable with Is.
[[nodiscard]] Error RefuseStart(std::string line, const Error& cause = Error());

// The first refusal in err's chain, or nullptr.
[[nodiscard]] const StartRefusal* FindStartRefusal(const Error& err);

}  // namespace pluvo::app
