/*
 * Exercises the address helpers and the binding paths with real sockets on the local machine. Pure
 * text cases come first, then a free port, an occupied port with the fallback off and on, and an
 * address that cannot be bound. The errno carried by the error is checked as well as its text,
 * because ListenForServer chooses its path by errno.
 */
#include "services/server/cmd/pluvo-server/listen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "packages/base/sys_error.h"
#include "packages/base/testing/held_port.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::cmd {
namespace {

using testsupport::HeldPort;

// The server needs a handler to be constructed, but these tests only bind and send no requests.
httpserver::Handler Nothing() {
  return [](httpserver::Request&, httpserver::ResponseWriter& w) { w.WriteHeader(204); };
}

TEST(ListenTest, AddressTexts) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(JoinHostPort("::", 9), "[::]:9");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("localhost", 0), "localhost:0");

  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"", "127.0.0.1"},          {"  ", "127.0.0.1"},   {"0.0.0.0", "127.0.0.1"},
      {"::", "127.0.0.1"},        {"[::]", "127.0.0.1"}, {" 10.0.0.5 ", "10.0.0.5"},
      {"localhost", "localhost"}, {"::1", "::1"},
  };
  // "::1" comes back unchanged because it is loopback, not a wildcard.
  for (const Case& c : cases) EXPECT_EQ(AgentBridgeHost(c.host), c.want) << c.host;
}

TEST(ListenTest, BindsThePreferredPortWhenFree) {
  const int free_port = testsupport::FreePort();
  httpserver::Server server(Nothing());
  Result<ServerListener> got = ListenForServer(server, "127.0.0.1", free_port, true);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->port, free_port);
  // The fallback was allowed here, so false shows that the first bind succeeded.
  EXPECT_FALSE(got->fallback_used);
  Result<std::string> host = BoundHost("127.0.0.1", got->port);
  PLUVO_ASSERT_OK(host);
  EXPECT_EQ(*host, "127.0.0.1");
}

TEST(ListenTest, FallsBackToADynamicPortOnlyWhenAllowed) {
  // Lives outside both blocks so that the port stays occupied for each attempt.
  HeldPort taken;
  {
    httpserver::Server server(Nothing());
    Result<ServerListener> refused = ListenForServer(server, "127.0.0.1", taken.port(), false);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(HasErrno(refused.error(), EADDRINUSE)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("address already in use"), std::string::npos)
        << refused.error().Message();
  }
  {
    httpserver::Server server(Nothing());
    Result<ServerListener> moved = ListenForServer(server, "127.0.0.1", taken.port(), true);
    PLUVO_ASSERT_OK(moved);
    EXPECT_TRUE(moved->fallback_used);
    EXPECT_NE(moved->port, taken.port());
    EXPECT_GT(moved->port, 0);
    // The fallback rebinds the same server object, so its own port must agree with the returned
    // one.
    EXPECT_EQ(server.Port(), moved->port);
  }
}

TEST(ListenTest, OtherBindFailuresAreNotRetried) {
  // An address no interface of this machine has (TEST-NET-1).
  httpserver::Server server(Nothing());
  // The fallback is on and the port is not 0, so only the errno can prevent a second bind.
  Result<ServerListener> got = ListenForServer(server, "192.0.2.1", 8080, true);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(HasErrno(got.error(), EADDRNOTAVAIL)) << got.error().Message();
  EXPECT_EQ(got.error().Message().find("binding dynamic fallback"), std::string::npos);
}

TEST(ListenTest, BoundHostIsTheNumericAddress) {
  // Nothing listens on port 1 here; BoundHost merely resolves the host.
  Result<std::string> wildcard = BoundHost("", 1);
  PLUVO_ASSERT_OK(wildcard);
  EXPECT_EQ(*wildcard, "0.0.0.0");
  Result<std::string> loopback = BoundHost(" 127.0.0.1 ", 1);
  PLUVO_ASSERT_OK(loopback);
  EXPECT_EQ(*loopback, "127.0.0.1");
  EXPECT_FALSE(BoundHost("no such host.invalid", 1).ok());
}

}  // namespace
}  // namespace pluvo::cmd
