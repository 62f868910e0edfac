/*
 * Table-driven tests that run the adapter and service example validators and compare the exact
 * error text, with an empty string standing for acceptance. Small helpers build a service that
 * passes validation, and each rejecting case then changes just enough to reach the rule it is
 * about. Because whole messages are compared, the tests also pin the prefixes that ValidateAdapter
 * puts before nested errors, and rewording a message means changing the table.
 */
#include "packages/runtime/records/adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pluvo::runtime::records {
namespace {

// The default executable is enough to make the service valid, since the remaining fields may stay
// empty. Passing "" breaks the command rule and nothing else.
Service RunService(std::string executable = "python") {
  Service s;
  s.command.executable = std::move(executable);
  return s;
}

// Environment values and actions stay empty, so an error can come from the service rules alone.
Adapter WithServices(std::map<std::string, Service> services) {
  Adapter a;
  a.services = std::move(services);
  return a;
}

Endpoint Loopback() { return Endpoint{}; }

// The edit runs on a fresh valid service that is returned by value, so cases share no state and
// one case cannot spoil another.
Service With(std::function<void(Service&)> edit) {
  Service s = RunService();
  edit(s);
  return s;
}

// Covers environment values, actions and services in one table, with accepted inputs placed beside
// the rejected ones to mark where each rule stops.
TEST(ValidateAdapterTest, FirstBrokenRuleIsReported) {
  struct Case {
    std::string name;
    Adapter adapter;
    std::string want;  // empty: accepted
  };
  // Environment and action cases are filled in by hand, because WithServices sets services only.
  Adapter env_both;
  env_both.env["TOKEN"] = {.value = "v", .secret_ref = "s"};
  // One accepted case shows two things: a name may start with an underscore and contain a digit,
  // and an entry may have neither a value nor a secret reference.
  Adapter env_neither;
  env_neither.env["_OK1"] = {};
  Adapter env_bad_name;
  env_bad_name.env["1X"] = {.value = "v"};
  // The executable is not empty but holds only whitespace, so this fails only because the
  // validator trims before testing.
  Adapter action_blank;
  action_blank.actions["run"] = Command{.executable = "  \t"};
  Adapter action_bad_name;
  action_bad_name.actions["-run"] = Command{.executable = "x"};
  // The executable is valid here, so the check gets past it and reaches the timeout.
  Adapter action_negative;
  action_negative.actions["run"] =
      Command{.executable = "x", .timeout = handle::Duration(std::chrono::seconds(-1))};

  // Expected texts depend on map order: "web-ui" sorts before "web_ui" and "Web" before "web", so
  // those come first in the messages. In the restart case, service "d" keeps an empty policy to
  // show that it is accepted next to the three named ones. The self-dependency case gets past the
  // unknown-name check and is refused by the closure check, hence its message has no service
  // prefix.
  const std::vector<Case> cases = {
      {"env both", env_both, R"(environment "TOKEN" must set only one of value or secretRef)"},
      {"env neither", env_neither, ""},
      {"env name", env_bad_name, R"(invalid environment variable name "1X")"},
      {"action blank", action_blank, R"(action "run": executable is required)"},
      {"action name", action_bad_name, R"(invalid action name "-run")"},
      {"action timeout", action_negative, R"(action "run": timeout cannot be negative)"},
      {"service name", WithServices({{"a b", RunService()}}), R"(invalid service name "a b")"},
      {"same environment name", WithServices({{"web-ui", RunService()}, {"web_ui", RunService()}}),
       R"(service names "web-ui" and "web_ui" map to the same Runtime environment name)"},
      {"case only", WithServices({{"Web", RunService()}, {"web", RunService()}}),
       R"(service names "Web" and "web" map to the same Runtime environment name)"},
      {"service command", WithServices({{"web", RunService("")}}),
       R"(service "web": executable is required)"},
      {"restart capitals",
       WithServices({{"web", With([](Service& s) { s.restart = "On-Failure"; })}}),
       R"(service "web" has invalid restart policy "On-Failure")"},
      {"restart policies",
       WithServices({{"a", With([](Service& s) { s.restart = "no"; })},
                     {"b", With([](Service& s) { s.restart = "on-failure"; })},
                     {"c", With([](Service& s) { s.restart = "always"; })},
                     {"d", RunService()}}),
       ""},
      {"any host",
       WithServices({{"web", With([](Service& s) { s.endpoint = Endpoint{.host = "0.0.0.0"}; })}}),
       R"(service "web" endpoint: host "0.0.0.0" is not loopback)"},
      {"scheme capitals",
       WithServices({{"web", With([](Service& s) { s.endpoint = Endpoint{.scheme = "HTTP"}; })}}),
       R"(service "web" endpoint: invalid endpoint scheme "HTTP")"},
      {"top port", WithServices({{"web", With([](Service& s) {
                                    // Combines the highest port, the IPv6 loopback host and a
                                    // scheme other than the default, so a single accepted case
                                    // covers all three.
                                    s.endpoint =
                                        Endpoint{.scheme = "https", .host = "::1", .port = 65535};
                                  })}}),
       ""},
      {"port over",
       WithServices({{"web", With([](Service& s) { s.endpoint = Endpoint{.port = 65536}; })}}),
       R"(service "web" endpoint: port must be between 0 and 65535)"},
      {"port negative", WithServices({{"web", With([](Service& s) {
                                         // The host is an accepted one, which matters because the
                                         // host is checked before the port.
                                         s.endpoint = Endpoint{.host = "localhost", .port = -1};
                                       })}}),
       R"(service "web" endpoint: port must be between 0 and 65535)"},
      {"readiness both", WithServices({{"web", With([](Service& s) {
                                          // The endpoint and the leading slash satisfy the later
                                          // path rule, leaving the presence of both url and path
                                          // as the only fault.
                                          s.endpoint = Loopback();
                                          s.readiness =
                                              HTTPProbe{.url = "http://127.0.0.1/", .path = "/"};
                                        })}}),
       R"(service "web" readiness must set exactly one of url or path)"},
      {"readiness neither",
       WithServices({{"web", With([](Service& s) { s.readiness = HTTPProbe{}; })}}),
       R"(service "web" readiness must set exactly one of url or path)"},
      {"readiness relative path", WithServices({{"web", With([](Service& s) {
                                                   // With an endpoint present, the missing slash is the
                                                   // sole cause of the error. The next case reverses
                                                   // this: a good path and no endpoint, with the same
                                                   // message.
                                                   s.endpoint = Loopback();
                                                   s.readiness = HTTPProbe{.path = "ready"};
                                                 })}}),
       R"(service "web" readiness path requires an endpoint and must start with /)"},
      {"readiness path without endpoint",
       WithServices({{"web", With([](Service& s) { s.readiness = HTTPProbe{.path = "/ready"}; })}}),
       R"(service "web" readiness path requires an endpoint and must start with /)"},
      {"readiness url without endpoint",
       WithServices(
           {{"web", With([](Service& s) { s.readiness = HTTPProbe{.url = "http://x/"}; })}}),
       ""},
      {"example name",
       WithServices(
           {{"web", With([](Service& s) { s.examples[".x"] = {.method = "GET", .path = "/"}; })}}),
       R"(service "web" has invalid example name ".x")"},
      {"example method",
       WithServices(
           {{"web", With([](Service& s) { s.examples["x"] = {.method = "get", .path = "/"}; })}}),
       R"(service "web" example "x": method must be GET, POST, PUT, PATCH, or DELETE)"},
      {"unknown dependency",
       WithServices({{"web", With([](Service& s) { s.depends_on = {"db"}; })}}),
       R"(service "web" depends on unknown service "db")"},
      {"self dependency", WithServices({{"a", With([](Service& s) { s.depends_on = {"a"}; })}}),
       R"(service dependency cycle contains "a")"},
      {"chain",
       WithServices({{"a", With([](Service& s) { s.depends_on = {"b"}; })}, {"b", RunService()}}),
       ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all failing cases, each
  // labelled with its name.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateAdapter(c.adapter).Message(), c.want) << c.name;
  }
}

// Calls the example validator directly, so the expected messages carry no service or example
// prefix.
TEST(ValidateServiceExampleTest, MethodPathHeadersAndBody) {
  struct Case {
    ServiceExample example;
    std::string want;
  };
  // Two quotes plus 1048574 letters make a valid JSON string of exactly 1048576 bytes, the largest
  // body accepted. Appending one space below keeps the JSON valid but makes it 1048577 bytes, so
  // only the size rule can fail.
  const std::string big_json = "\"" + std::string(kServiceExampleBodyLimit - 2, 'a') + "\"";
  // The rejected paths fail at different steps: "//evil/x" and "" at the prefix test, "/a%zz" at
  // URL parsing. The header cases cover a blank name and a line break inside a value.
  const std::vector<Case> cases = {
      {{.method = "POST",
        .path = "/v1/run?x=1",
        .headers = {{"X-A", "b"}},
        .body = json::Raw("{}")},
       ""},
      {{.method = "PUT", .path = "/", .body = json::Raw(big_json)}, ""},
      {{.method = "PATCH", .path = "/", .body = json::Raw(big_json + " ")}, "body exceeds 1 MiB"},
      {{.order = -1, .method = "GET", .path = "/"}, "order cannot be negative"},
      {{.method = "GET", .path = "//evil/x"},
       "path must start with one / and stay relative to the Service endpoint"},
      {{.method = "GET", .path = ""},
       "path must start with one / and stay relative to the Service endpoint"},
      {{.method = "GET", .path = "/a%zz"}, "path must be a valid relative request URI"},
      {{.method = "GET", .path = "/", .headers = {{"   ", "v"}}},
       "headers must not be empty or contain line breaks"},
      {{.method = "GET", .path = "/", .headers = {{"X", "a\r\nB: c"}}},
       "headers must not be empty or contain line breaks"},
      {{.method = "DELETE", .path = "/", .body = json::Raw("{nope")}, "body must be valid JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateServiceExample(c.example).Message(), c.want) << c.example.path;
  }
}

}  // namespace
}  // namespace pluvo::runtime::records
