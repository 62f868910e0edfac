// The pi runtime bundle inside the agent tools directory: "pi/agent.json" names the
// executable and the two extensions, each a path that must stay inside the bundle, also
// after its symbolic links are resolved. Also the local bridge address through which a
// pi process reaches the server's model bridge.
//
//   PLUVO_ASSIGN_OR_RETURN(std::string pi, ResolvePiExecutable(tools_dir));
//   PLUVO_ASSIGN_OR_RETURN(std::string ext, ResolvePiExtension(tools_dir, /*sign_in=*/false));
//   std::string bridge = ModelBridgeBaseURL(DefaultBridgeURL(host, port));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace pluvo::service::agentapp::engine::pi {

inline constexpr std::string_view kPiRuntimeVersion = "1.1.0";
inline constexpr std::string_view kModelBridgeRoute = "/api/v1/pi/quorvel";

[[nodiscard]] Result<std::string> ResolvePiExecutable(std::string_view tools_dir);
// The agent extension, or the sign-in extension when sign_in is set.
[[nodiscard]] Result<std::string> ResolvePiExtension(std::string_view tools_dir, bool sign_in);

// The bundle's paths, resolved once at start. A path that does not resolve stays empty; when
// the executable or the agent extension is missing, unavailable is what every run and model
// listing answers instead: the cause and how to put the runtime in place.
struct PiBundle {
  std::string executable;
  std::string extension;
  std::string sign_in_extension;
  Error unavailable;
};
[[nodiscard]] PiBundle ResolvePiBundle(std::string_view tools_dir);
// The identity of unavailable above ("the pi runtime is not installed").
[[nodiscard]] const Error& ErrPiRuntimeNotInstalled();
// Unavailable's payload: the text a client is shown, whatever wraps it on the way.
struct PiRuntimeMissing {
  std::string message;
};

// "http://host:port"; a wildcard or empty host is 127.0.0.1, a port of 0 or less 8080.
[[nodiscard]] std::string DefaultBridgeURL(std::string_view host, int port);
// The bridge's scheme and host with the model bridge route, or "" when it has neither.
[[nodiscard]] std::string ModelBridgeBaseURL(std::string_view bridge_url);

}  // namespace pluvo::service::agentapp::engine::pi
