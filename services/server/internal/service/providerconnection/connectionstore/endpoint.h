// The endpoint rules the connection stores share: what an HTTP(S) endpoint must look like;
// which hosts count as this machine is IsLoopbackHost of packages/base/url.h, whatever the
// scheme, since a TLS server on this machine is as local as a plain one.
//
//   PLUVO_ASSIGN_OR_RETURN(URL url, ParseEndpoint(text));   // fails with ErrInvalidEndpoint
//   if (!IsLoopbackHost(url.host) && !confirm) ...
#pragma once

#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/url.h"

namespace pluvo::service::providerconnection::connectionstore {

// "invalid endpoint"
const Error& ErrInvalidEndpoint();

// An absolute http or https URL with a host and no user information, query or fragment.
[[nodiscard]] Result<URL> ParseEndpoint(std::string_view text);

}  // namespace pluvo::service::providerconnection::connectionstore
