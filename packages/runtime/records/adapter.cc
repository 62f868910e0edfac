/*
 * Checks a runtime project's adapter and turns durations into JSON text and back. ValidateAdapter
 * walks environment values, actions and services in map order, hands the nested parts to the
 * smaller validators, and prefixes their errors with the name of the entry at fault. A validator
 * returns at the first broken rule and changes nothing in its input, so defaults are applied to
 * local copies. Dependency cycles are looked for last, once all dependency names are known to
 * exist.
 */
#include "packages/runtime/records/adapter.h"

#include <re2/re2.h>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/handle/services.h"

namespace pluvo::json {

void Codec<runtime::handle::Duration>::Write(Writer& w, const runtime::handle::Duration& v) {
  w.String(v.String());
}

// The raw JSON value goes to FromJson, which decides which forms count as a duration. On a parse
// error the reader is failed and *v keeps its earlier value.
void Codec<runtime::handle::Duration>::Read(Reader& r, runtime::handle::Duration* v) {
  auto parsed = runtime::handle::Duration::FromJson(r.ReadRaw());
  if (!parsed.ok()) return r.Fail(parsed.error());
  *v = *parsed;
}

}  // namespace pluvo::json

namespace pluvo::runtime::records {
namespace {

bool IsEnvironmentVariable(const std::string& name) {
  return RE2::FullMatch(name, handle::EnvironmentNamePattern());
}

// Either character alone counts as a break. A header value such as "a\r\nB: c" would otherwise
// read as two header lines once written out.
bool HasLineBreak(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

}  // namespace

Error ValidateCommand(const Command& command) {
  // Trimming serves the test alone: "  \t" is rejected, while a name with outer spaces passes and
  // stays as it was given.
  if (strings::TrimSpace(command.executable).empty()) return Errorf("executable is required");
  if (command.timeout.Value().count() < 0) return Errorf("timeout cannot be negative");
  return Error();
}

Error ValidateEndpoint(const Endpoint& endpoint) {
  // Compiled once on first use and kept for the life of the process, so no destructor runs at
  // exit. Only lower case matches: "https" passes, "HTTP" does not.
  static const RE2& scheme_pattern = *new RE2(R"(^[a-z][a-z0-9+.-]*$)");
  const std::string scheme = endpoint.scheme.empty() ? "http" : endpoint.scheme;
  if (!RE2::FullMatch(scheme, scheme_pattern)) return Errorf("invalid endpoint scheme %q", scheme);
  const std::string host = endpoint.host.empty() ? "127.0.0.1" : endpoint.host;
  if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
    return Errorf("host %q is not loopback", host);
  }
  // The field is 64 bits wide, so 65536 or -1 arrives here unwrapped and can be rejected. Zero
  // passes.
  if (endpoint.port < 0 || endpoint.port > 65535) {
    return Errorf("port must be between 0 and 65535");
  }
  return Error();
}

Error ValidateServiceExample(const ServiceExample& example) {
  if (example.order < 0) return Errorf("order cannot be negative");
  const std::string& m = example.method;
  // Method names are case-sensitive and have no default: "get" and an empty method both fail.
  if (m != "GET" && m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") {
    return Errorf("method must be GET, POST, PUT, PATCH, or DELETE");
  }
  // A leading "//" would make the next part a host, as in "//evil/x". An empty path fails the
  // first test.
  if (!strings::HasPrefix(example.path, "/") || strings::HasPrefix(example.path, "//")) {
    return Errorf("path must start with one / and stay relative to the Service endpoint");
  }
  // Parsing catches what the prefix test lets through, such as the bad escape in "/a%zz".
  auto target = ParseURL(example.path);
  if (!target.ok() || !target->scheme.empty() || !target->host.empty()) {
    return Errorf("path must be a valid relative request URI");
  }
  for (const auto& [name, value] : example.headers) {
    if (strings::TrimSpace(name).empty() || HasLineBreak(name) || HasLineBreak(value)) {
      return Errorf("headers must not be empty or contain line breaks");
    }
  }
  // Size is tested before parsing, so an oversized body is not parsed at all. Exactly 1048576
  // bytes still passes, and an empty body skips the JSON check.
  if (example.body.text().size() > kServiceExampleBodyLimit) return Errorf("body exceeds 1 MiB");
  if (!example.body.empty() && !json::Parse(example.body.text()).ok()) {
    return Errorf("body must be valid JSON");
  }
  return Error();
}

Error ValidateAdapter(const Adapter& adapter) {
  for (const auto& [name, value] : adapter.env) {
    if (!IsEnvironmentVariable(name)) return Errorf("invalid environment variable name %q", name);
    // Leaving both empty is accepted; setting both is the conflict.
    if (!value.value.empty() && !value.secret_ref.empty()) {
      return Errorf("environment %q must set only one of value or secretRef", name);
    }
  }
  for (const auto& [name, command] : adapter.actions) {
    if (!handle::IsIdentifier(name)) return Errorf("invalid action name %q", name);
    if (Error err = ValidateCommand(command)) return Errorf("action %q: %w", name, err);
  }
  std::map<std::string, std::string> by_environment_name;
  for (const auto& [name, service] : adapter.services) {
    if (!handle::IsIdentifier(name)) return Errorf("invalid service name %q", name);
    // emplace keeps the existing entry when the key is taken, so seen->second is the service met
    // earlier. "web-ui" sorts before "web_ui" and is therefore named first in the error.
    auto [seen, fresh] = by_environment_name.emplace(handle::EnvironmentName(name), name);
    if (!fresh) {
      return Errorf("service names %q and %q map to the same Runtime environment name",
                    seen->second, name);
    }
    if (Error err = ValidateCommand(service.command)) return Errorf("service %q: %w", name, err);
    const std::string& r = service.restart;
    if (!r.empty() && r != "no" && r != "on-failure" && r != "always") {
      return Errorf("service %q has invalid restart policy %q", name, r);
    }
    if (service.endpoint) {
      if (Error err = ValidateEndpoint(*service.endpoint)) {
        return Errorf("service %q endpoint: %w", name, err);
      }
    }
    if (service.readiness) {
      const HTTPProbe& probe = *service.readiness;
      // The two sides are equal when both fields are empty or both are set, so one test covers
      // both mistakes.
      if (probe.url.empty() == probe.path.empty()) {
        return Errorf("service %q readiness must set exactly one of url or path", name);
      }
      // A path has to be joined to an endpoint, whereas a probe with a full url needs none.
      if (!probe.path.empty() && (!service.endpoint || !strings::HasPrefix(probe.path, "/"))) {
        return Errorf("service %q readiness path requires an endpoint and must start with /", name);
      }
    }
    for (const auto& [example_name, example] : service.examples) {
      if (!handle::IsIdentifier(example_name)) {
        return Errorf("service %q has invalid example name %q", name, example_name);
      }
      if (Error err = ValidateServiceExample(example)) {
        return Errorf("service %q example %q: %w", name, example_name, err);
      }
    }
    // A service that names itself passes here, because the name exists; the closure check below
    // rejects it as a cycle.
    for (const std::string& dependency : service.depends_on) {
      if (!adapter.services.contains(dependency)) {
        return Errorf("service %q depends on unknown service %q", name, dependency);
      }
    }
  }
  // This needs its own loop: the closure follows dependencies into services that the first loop
  // may not have reached yet. Starting from each service in turn finds a cycle wherever it lies.
  for (const auto& [name, service] : adapter.services) {
    auto closure = handle::ServiceClosure(adapter.services, name);
    if (!closure.ok()) return closure.error();
  }
  return Error();
}

}  // namespace pluvo::runtime::records
