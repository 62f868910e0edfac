// Which address of a supervised local service may be handed to plug-in code: only a plain
// http URL on a loopback host, taken from an instance that is running. A service that
// listens on every interface or a LAN address is never offered, so plug-in code cannot
// be pointed at another machine through the runtime.
//
//   std::string url = ServiceEndpoint("http", instance);   // "" unless usable
//   if (url.empty()) return Error("service endpoint unavailable");
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::tools::pluginhost {

// A service instance as the local runtime library reports it.
struct ServiceInstance {
  std::string id;
  std::string project_id;
  std::string target;
  std::string state;                             // "starting", "running", "stopped", ...
  int pid = 0;                                   // the supervisor's child, also its process group
  std::map<std::string, std::string> endpoints;  // endpoint name -> URL text
  Time started_at;                               // UTC
  Time stopped_at;                               // zero while the instance lives
  std::string error;
};

// True while the instance is starting or running.
[[nodiscard]] bool ServiceActive(const ServiceInstance& instance);

// The named endpoint's URL in normalised form when the instance is running and the URL
// passes the loopback rule; the empty text otherwise.
[[nodiscard]] std::string ServiceEndpoint(std::string_view name, const ServiceInstance& instance);

// "http://<loopback host>[:port]" from text that names nothing more (a lone trailing "/"
// is dropped); fails naming what is wrong.
[[nodiscard]] Result<std::string> NormalizeLoopbackHTTPURL(std::string_view text);

}  // namespace pluvo::tools::pluginhost
