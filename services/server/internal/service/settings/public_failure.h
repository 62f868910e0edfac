// The words a generation failure may show users, found anywhere in an error's chain, for
// answers outside the generation routes (the settings endpoints).
//
//   if (auto failure = PublicGenerationFailure(err)) status = failure->authentication ? 400 : 503;
#pragma once

#include <optional>
#include <string>

#include "packages/base/error.h"

namespace pluvo::service::settings {

struct PublicFailure {
  std::string message;
  bool authentication = false;  // the provider refused the credentials
};

[[nodiscard]] std::optional<PublicFailure> PublicGenerationFailure(const Error& err);

}  // namespace pluvo::service::settings
