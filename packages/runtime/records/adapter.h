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
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/runtime/handle/duration.h"

namespace pluvo::json {

// A duration is its text ("1h30m"); null reads as zero.
template <>
struct Codec<runtime::handle::Duration> {
  static void Write(Writer& w, const runtime::handle::Duration& v);
  static void Read(Reader& r, runtime::handle::Duration* v);
  static bool IsEmpty(const runtime::handle::Duration& v) { return v.IsZero(); }
};

}  // namespace pluvo::json

namespace pluvo::runtime::records {

// Examples carry at most this many bytes of body.
inline constexpr size_t kServiceExampleBodyLimit = 1048576;

struct EnvValue {
  std::string value;
  std::string secret_ref;  // resolved when a command starts
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("value", &EnvValue::value, json::kOmitEmpty),
                      json::Field("secretRef", &EnvValue::secret_ref, json::kOmitEmpty));
};

struct Command {
  std::string executable;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  handle::Duration timeout;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("executable", &Command::executable),
                      json::Field("args", &Command::args, json::kOmitEmpty),
                      json::Field("cwd", &Command::cwd, json::kOmitEmpty),
                      json::Field("env", &Command::env, json::kOmitEmpty),
                      json::Field("timeout", &Command::timeout, json::kOmitEmpty));
};

struct Endpoint {
  std::string scheme;  // empty: "http"
  std::string host;    // empty: "127.0.0.1"
  int64_t port = 0;    // 0: a free port is chosen
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("scheme", &Endpoint::scheme, json::kOmitEmpty),
                      json::Field("host", &Endpoint::host, json::kOmitEmpty),
                      json::Field("port", &Endpoint::port, json::kOmitEmpty));
};

struct HTTPProbe {
  std::string url;
  std::string path;  // relative to the service's endpoint
  handle::Duration initial_delay;
  handle::Duration period;
  handle::Duration timeout;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("url", &HTTPProbe::url, json::kOmitEmpty),
                      json::Field("path", &HTTPProbe::path, json::kOmitEmpty),
                      json::Field("initialDelay", &HTTPProbe::initial_delay, json::kOmitEmpty),
                      json::Field("period", &HTTPProbe::period, json::kOmitEmpty),
                      json::Field("timeout", &HTTPProbe::timeout, json::kOmitEmpty));
};

struct ServiceExample {
  std::string title;
  std::string description;
  int64_t order = 0;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  json::Raw body;  // kept verbatim
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("title", &ServiceExample::title, json::kOmitEmpty),
      json::Field("description", &ServiceExample::description, json::kOmitEmpty),
      json::Field("order", &ServiceExample::order, json::kOmitEmpty),
      json::Field("method", &ServiceExample::method), json::Field("path", &ServiceExample::path),
      json::Field("headers", &ServiceExample::headers, json::kOmitEmpty),
      json::Field("body", &ServiceExample::body, json::kOmitEmpty));
};

struct Service {
  Command command;
  std::vector<std::string> depends_on;
  std::string restart;  // "", "no", "on-failure", "always"
  std::optional<Endpoint> endpoint;
  std::optional<HTTPProbe> readiness;
  std::map<std::string, ServiceExample> examples;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("command", &Service::command),
                      json::Field("dependsOn", &Service::depends_on, json::kOmitEmpty),
                      json::Field("restart", &Service::restart, json::kOmitEmpty),
                      json::Field("endpoint", &Service::endpoint, json::kOmitEmpty),
                      json::Field("readiness", &Service::readiness, json::kOmitEmpty),
                      json::Field("examples", &Service::examples, json::kOmitEmpty));
};

struct Adapter {
  std::map<std::string, EnvValue> env;
  std::map<std::string, Command> actions;
  std::map<std::string, Service> services;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("env", &Adapter::env, json::kOmitEmpty),
                      json::Field("actions", &Adapter::actions, json::kOmitEmpty),
                      json::Field("services", &Adapter::services, json::kOmitEmpty));
};

// The first rule the adapter breaks, or no error.
Error ValidateAdapter(const Adapter& adapter);
// Install commands pass this check too.
Error ValidateCommand(const Command& command);
// Services listen on loopback hosts only.
Error ValidateEndpoint(const Endpoint& endpoint);
Error ValidateServiceExample(const ServiceExample& example);

}  // namespace pluvo::runtime::records
