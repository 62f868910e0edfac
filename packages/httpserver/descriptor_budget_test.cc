// The bound on open connections a server takes when none is configured, from the open-file
// limit, and the raise of that limit when a server binds.
#include "packages/httpserver/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packages/httpserver/server.h"

namespace pluvo::httpserver {
namespace {

using internal::DefaultMaxConnections;

TEST(DescriptorBudgetTest, DefaultConnectionsFitTheDescriptorsBesideStreamsAndTheReserve) {
  struct Case {
    std::string name;
    uint64_t descriptors;
    size_t max_streams;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"unlimited", 0, 16384, internal::kDefaultConnectionCeiling},
      {"plenty: the ceiling", 1 << 20, 16384, internal::kDefaultConnectionCeiling},
      // 20000 - 1024 reserved, a quarter of the rest for streams.
      {"a common hard limit", 20000, 16384, 14232},
      {"few streams take few", 4096, 100, 4096 - 1024 - 100},
      // A limit that could not be raised: half stays for files, pipes and databases.
      {"the usual soft limit", 1024, 16384, 384},
      {"almost none: the floor", 64, 16384, internal::kDefaultConnectionFloor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultMaxConnections(c.descriptors, c.max_streams), c.want);
  }
}

TEST(DescriptorBudgetTest, BindRaisesTheOpenFileLimitAndSettlesTheBound) {
  // In a child process: it lowers its own soft limit first.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &limit);
        Server server([](Request&, ResponseWriter& w) { w.Write("x").Ignore(); });
        if (!server.Bind("127.0.0.1", 0).ok()) _exit(2);
        rlimit raised{};
        getrlimit(RLIMIT_NOFILE, &raised);
        const ServerOptions defaults;
        rlim_t want = internal::kDefaultConnectionCeiling + defaults.max_streams +
                      internal::kOtherDescriptors;
        if (raised.rlim_max != RLIM_INFINITY) want = std::min(want, raised.rlim_max);
        if (raised.rlim_cur != want) _exit(3);
        if (server.MaxConnections() !=
            DefaultMaxConnections(raised.rlim_cur, defaults.max_streams)) {
          _exit(4);
        }
        // Ten thousand idle connections fit wherever the hard limit allows them.
        if (raised.rlim_cur >= 15000 && server.MaxConnections() < 10000) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorBudgetTest, AConfiguredBoundIsKept) {
  ServerOptions options;
  options.max_connections = 3;
  Server server([](Request&, ResponseWriter& w) { w.Write("x").Ignore(); }, options);
  ASSERT_TRUE(server.Bind("127.0.0.1", 0).ok());
  EXPECT_EQ(server.MaxConnections(), 3u);
}

}  // namespace
}  // namespace pluvo::httpserver
