// The endpoint rules the connection stores share: what an HTTP(S) endpoint must look like,
// and which hosts count as this machine.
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

// Whether the host (with or without its port) is "localhost", "127.0.0.1" or "::1",
// whatever the scheme: a TLS server on this machine is as local as a plain one.
bool IsLoopbackHost(std::string_view host_port);

}  // namespace pluvo::service::providerconnection::connectionstore
