/*
 * Pins down which URLs count as plain loopback roots and which endpoints of an instance are handed
 * out. A table drives NormalizeLoopbackHTTPURL directly, covering accepted forms and the message
 * of each refusal. The second test goes through ServiceEndpoint, where a refusal of whatever kind
 * appears as the empty string, and varies the instance's state.
 */
#include "packages/tools/pluginhost/service_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::tools::pluginhost {
namespace {

// A non-empty want means the URL must be accepted and come back as exactly that text. With want
// empty it must be refused, and an empty error then leaves the message open.
struct LoopbackCase {
  std::string url;
  std::string want;   // normalised URL when accepted
  std::string error;  // start of the refusal otherwise
};

TEST(LoopbackUrlTest, AcceptsOnlyPlainLoopbackHttpRoots) {
  const LoopbackCase cases[] = {
      {"http://127.0.0.1:8188", "http://127.0.0.1:8188", ""},
      {"  http://127.0.0.1:8188/  ", "http://127.0.0.1:8188", ""},
      {"http://localhost:7860", "http://localhost:7860", ""},
      {"http://LOCALHOST:7860", "http://LOCALHOST:7860", ""},
      {"http://[::1]:9000/", "http://[::1]:9000", ""},
      {"http://127.0.0.1", "http://127.0.0.1", ""},
      {"https://127.0.0.1:8188", "", "only local http URLs are supported"},
      {"ftp://localhost", "", "only local http URLs are supported"},
      {"127.0.0.1:8188", "", ""},  // no scheme: refused one way or another
      {"http://user@127.0.0.1:8188", "", "URL must contain only scheme, host, and optional port"},
      {"http://127.0.0.1:8188?x=1", "", "URL must contain only scheme, host, and optional port"},
      {"http://127.0.0.1:8188#top", "", "URL must contain only scheme, host, and optional port"},
      {"http:///path", "", "URL must contain only scheme, host, and optional port"},
      {"http://127.0.0.1:8188/api", "", "URL must not contain a path"},
      {"http://127.0.0.1:8188//", "", "URL must not contain a path"},
      {"http://0.0.0.0:8188", "", "only loopback hosts are supported"},
      {"http://192.168.1.20:8188", "", "only loopback hosts are supported"},
      {"http://127.0.0.2:8188", "", "only loopback hosts are supported"},
      {"http://localhost.example.com", "", "only loopback hosts are supported"},
      {"http://[::]:8188", "", "only loopback hosts are supported"},
      {"http://127.0.0.1:99x", "", "invalid URL: "},
  };
  for (const LoopbackCase& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = NormalizeLoopbackHTTPURL(c.url);
    if (!c.want.empty()) {
      EXPECT_THAT(got, testsupport::IsOkAndHolds(c.want));
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    if (!c.error.empty()) {
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(ServiceEndpointTest, HandsOutOnlyLoopbackEndpointsOfRunningInstances) {
  // The endpoints besides "http" fail at different steps: "any" and "lan" at the host, "api" at
  // the path. "broken" has to fail in parsing, since HostWithoutPort would read "::1" from its
  // unclosed bracket and let it pass.
  ServiceInstance running{.state = "running",
                          .endpoints = {{"http", "http://127.0.0.1:8188/"},
                                        {"any", "http://0.0.0.0:8188"},
                                        {"lan", "http://10.0.0.7:8188"},
                                        {"api", "http://127.0.0.1:8188/api"},
                                        {"broken", "http://[::1"}}};
  EXPECT_EQ(ServiceEndpoint("http", running), "http://127.0.0.1:8188");
  for (std::string_view name : {"any", "lan", "api", "broken", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ServiceEndpoint(name, running), "");
  }

  ServiceInstance starting = running;
  starting.state = "starting";
  EXPECT_TRUE(ServiceActive(starting));
  // A starting instance is active yet gets no URL, even though its endpoint is valid:
  // ServiceEndpoint asks for "running" itself and does not go by ServiceActive.
  EXPECT_EQ(ServiceEndpoint("http", starting), "");

  // States are compared by exact text, so "Running" with a capital is as unusable as "stopped" or
  // an empty state.
  for (std::string_view state : {"stopped", "failed", "", "Running"}) {
    SCOPED_TRACE(state);
    ServiceInstance other = running;
    other.state = std::string(state);
    EXPECT_FALSE(ServiceActive(other));
    EXPECT_EQ(ServiceEndpoint("http", other), "");
  }
  EXPECT_TRUE(ServiceActive(running));
}

}  // namespace
}  // namespace pluvo::tools::pluginhost
