// The adapter of a runtime project: its environment values, one-shot actions and
// long-running services, as adapter.json of a catalog entry declares them and a project's
// stored specification keeps them. Every adapter passes ValidateAdapter before it is stored.
//
//   PLUVO_TRY(ValidateAdapter(adapter));
//   spec.adapter = adapter;  // a plain copy shares nothing with the original
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/runtime/handle/duration.h"

namespace pluvo::runtime::records {

// Examples carry at most this many bytes of body.
inline constexpr size_t kServiceExampleBodyLimit = 1048576;

struct EnvValue {
  std::string value;
  std::string secret_ref;  // resolved when a command starts
};

struct Command {
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  handle::Duration timeout;
};

struct Endpoint {
  std::string scheme;  // empty: "http"
  std::string host;    // empty: "127.0.0.1"
  int64_t port = 0;    // 0: a free port is chosen
};

struct HTTPProbe {
  std::string url;
  std::string path;  // relative to the service's endpoint
  handle::Duration initial_delay;
  handle::Duration period;
  handle::Duration timeout;
};

struct ServiceExample {
  std::string title;
  std::string description;
  int64_t order = 0;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;  // JSON text, kept verbatim
};

struct Service {
  Command command;
  std::vector<std::string> depends_on;
  std::string restart;  // "", "no", "on-failure", "always"
  std::optional<Endpoint> endpoint;
  std::optional<HTTPProbe> readiness;
  std::map<std::string, ServiceExample> examples;
};

struct Adapter {
  std::map<std::string, EnvValue> env;
  std::map<std::string, Command> actions;
  std::map<std::string, Service> services;
};

// The first rule the adapter breaks, or no error.
Error ValidateAdapter(const Adapter& adapter);
// Install commands pass this check too.
Error ValidateCommand(const Command& command);
// Services listen on loopback hosts only.
Error ValidateEndpoint(const Endpoint& endpoint);
Error ValidateServiceExample(const ServiceExample& example);

}  // namespace pluvo::runtime::records
