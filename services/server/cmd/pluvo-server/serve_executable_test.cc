// Runs the real executable as a child process with a workspace, home and configuration
// directories of its own, and talks to it over loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/held_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/serve_child.h"
#include "services/server/internal/repository/postgres/schema_steps.h"
#include "services/server/internal/repository/resources/compatibility.h"
#include "services/server/internal/repository/upgrade/upgrade_test_support.h"
#include "services/server/internal/repository/versions.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"

namespace {

using pluvo::Result;
using pluvo::repository::kCurrentSchemaVersion;
using pluvo::repository::kPostgresSchemaVersion;

using namespace std::chrono_literals;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::Clock;
using pluvo::cmd::testing::ExitCode;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::ServeTest;
using pluvo::testsupport::HeldPort;

// Follows one server from start to exit: the port comes from the banner, the banner's lines are
// checked against that port and the workspace, health must agree with both, and an interrupt then
// has to end the process with code 0.
TEST_F(ServeTest, ServesTheWorkspaceAndEndsOnAnInterrupt) {
  Child child({"--workspace", Workspace()}, Env());
  // The port is read back from the child's own banner, so the later requests go to where it really
  // listens. A result that is not positive stops the test here, since nothing after it could
  // connect.
  int port = BannerPort(child);
  ASSERT_GT(port, 0);
  const std::string banner = child.Stdout();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(banner.find("MCP endpoint: http://" + address + "/mcp\n"), std::string::npos);
  EXPECT_NE(banner.find("Workspace: " + Workspace() + "\n"), std::string::npos) << banner;
  // The match stops at "instance-", which leaves the rest of the name open. The other lines are
  // matched up to their newline, so extra text at their ends would fail.
  EXPECT_NE(banner.find("Logs: " + Workspace() + "/.quorvel-pluvo/logs/diagnostics/instance-"),
            std::string::npos)
      << banner;
  // The agent runtime setup lays out beside the build's bin directory, when it is there.
  const std::string tools = pluvo::cmd::testing::ToolsBesideTheExecutable();
  // The expected text depends on the build. If the tools directory is /b/tools and
  // /b/tools/pi/agent.json exists, the line must read "vendored: /b/tools"; without that file it
  // must read "PATH". The test therefore passes with or without the agent runtime set up.
  const std::string runtime = std::filesystem::exists(tools + "/pi/agent.json")
                                  ? "vendored: " + tools
                                  : std::string("PATH");
  EXPECT_NE(banner.find("Agent runtime: Coordinator + Pi RPC (" + runtime + ")\n"),
            std::string::npos)
      << banner;

  nlohmann::json health = Health(port);
  ASSERT_TRUE(health.is_object()) << child.Stderr();
  EXPECT_EQ(health["data"]["ready"], true);
  EXPECT_EQ(health["data"]["status"], "ok");
  EXPECT_EQ(health["data"]["port"], port);
  EXPECT_EQ(health["data"]["origin"], "http://" + address);
  EXPECT_EQ(health["data"]["storage"]["workspaceRoot"], Workspace());
  // The build's compatibility record, as serve handed it on to the application.
  Result<pluvo::repository::resources::DatabaseCompatibility> compat =
      pluvo::repository::resources::CurrentDatabaseCompatibility();
  PLUVO_ASSERT_OK(compat);
  const nlohmann::json& database = health["data"]["database"];
  // The list from the record is turned into a JSON array before comparing, so the order of the
  // versions counts as well as their values.
  EXPECT_EQ(database["migrationFromVersions"], nlohmann::json(compat->migration_from_versions));
  EXPECT_EQ(database["migrationPlanDigest"], compat->migration_plan_digest);
  EXPECT_EQ(database["version"], compat->version);
  EXPECT_EQ(database["minimumReadableVersion"], compat->minimum_readable_version);
  EXPECT_EQ(database["maximumReadableVersion"], compat->maximum_readable_version);
  EXPECT_TRUE(std::filesystem::exists(Workspace() + "/media.workspace.json"));

  // The clock is read before the signal is sent, so the measured time covers the sending, the
  // shutdown and the wait for the exit.
  auto signalled = Clock::now();
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 5s), 0)
      << "not ended cleanly within 5 s of the interrupt: " << child.Stderr();
  EXPECT_LT(Clock::now() - signalled, 5s);
}

// Waits for the first event in dir that matches (mask, name prefix); false after limit.
bool AwaitDirEvent(int inotify_fd, uint32_t mask, const std::string& prefix,
                   Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  // The kernel writes inotify_event records into this buffer and the loop reads them through a
  // cast pointer, so the array needs that type's alignment. A read can return several records at
  // once.
  alignas(inotify_event) char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd pfd{inotify_fd, POLLIN, 0};
    // The short 10 ms poll brings the loop back to its deadline check even when the directory is
    // quiet. A timeout and a failed poll, such as one cut short by a signal, are both treated as
    // "nothing yet".
    if (poll(&pfd, 1, 10) <= 0) continue;
    const ssize_t n = read(inotify_fd, buffer, sizeof buffer);
    // When read fails, n is -1 and the loop body is skipped, so the outer loop simply polls again.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length: the fixed header is followed by len bytes of name, padded with
      // zeros. With a 16-byte header and a len of 16 the next record starts 32 bytes on. The
      // offset moves before the match is tested, while event still points at the current record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An event about the watched directory itself carries no name and has a len of 0, so the
      // length is checked before the name is read. Calling rfind with position 0 can match only at
      // the start, which makes it a prefix test.
      if ((event->mask & mask) != 0 && event->len > 0 &&
          std::string(event->name).rfind(prefix, 0) == 0) {
        // Any later events in the buffer are dropped here. That suits the caller, which waits once
        // on each descriptor and then closes it.
        return true;
      }
    }
  }
  return false;
}

// A first start killed at any step of making its database files leaves a workspace the
// next start opens: each file is absent (and made again) or whole at the current version,
// never a partial one, whatever was left beside it.
TEST_F(ServeTest, AFirstStartKilledWhileMakingItsDatabasesLeavesOneTheNextStartOpens) {
  struct Case {
    const char* name;
    uint32_t mask;
    std::string prefix;
  };
  // Each row names the directory event at which the child is killed, in the order a start reaches
  // them. A rename into place raises IN_MOVED_TO and not IN_CREATE, so the mask tells a file
  // written elsewhere first from one created under its final name. The first two rows match the
  // temporary name alone, so they stop at whichever such file appears first, not at that of a
  // particular database.
  const Case cases[] = {
      {"while its image is written", IN_CREATE, ".quorvel-write-"},
      {"once its image is synced", IN_CLOSE_WRITE, ".quorvel-write-"},
      {"once it is in place", IN_MOVED_TO, "app.db"},
      {"once it is opened", IN_CREATE, "app.db-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be a first start, so everything the previous case left in the workspace is
    // removed.
    std::filesystem::remove_all(Workspace());
    const std::string db_dir = Workspace() + "/.quorvel-pluvo/db";
    // A watch can be added only to a directory that exists, so the test makes this one itself. The
    // watch is also in place before the child starts; added later, it could miss the very event
    // the case waits for.
    std::filesystem::create_directories(db_dir);
    const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_fd, 0);
    ASSERT_GE(
        inotify_add_watch(inotify_fd, db_dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    {
      Child killed({"--workspace", Workspace()}, Env());
      const bool seen = AwaitDirEvent(inotify_fd, c.mask, c.prefix, 20s);
      // SIGKILL cannot be caught, so the child gets no chance to tidy up. The signal is sent and
      // the descriptor closed before the result is asserted, because a failed ASSERT returns from
      // the test at once.
      killed.Signal(SIGKILL);
      close(inotify_fd);
      ASSERT_TRUE(seen) << killed.Stderr();
      // The killed process must be gone before the next one starts, or two servers could have the
      // same database files open and the case would test something else.
      ASSERT_TRUE(killed.Wait(10s).has_value());
    }

    // The second start gets the same arguments and environment and no repair in between, so
    // whatever it has to recover from is exactly what the kill left.
    Child next({"--workspace", Workspace()}, Env());
    const int port = BannerPort(next);
    ASSERT_GT(port, 0);
    nlohmann::json health = Health(port);
    ASSERT_TRUE(health.is_object()) << next.Stderr();
    EXPECT_EQ(health["data"]["ready"], true) << health.dump();
    EXPECT_EQ(ExitCodeAfterSignal(next, SIGINT, 10s), 0) << next.Stderr();
    // The files are inspected after the server has exited, so the checks see what it left on disk.
    // Each file is paired with the role its schema_metadata row must hold, which would also show
    // up two files swapped.
    for (const auto& [file, role] :
         {std::pair{"app.db", "workspace"}, std::pair{"settings.db", "settings"}}) {
      SCOPED_TRACE(file);
      auto db = pluvo::repository::upgrade::testing::OpenPlain(db_dir + "/" + file);
      const pluvo::Context ctx = pluvo::Context::Background();
      // The fallback values differ from the expected ones, so a query that fails is reported as a
      // mismatch: "failed" is not "ok", -1 is not the current version and "none" is not a role.
      EXPECT_EQ(db->Get<std::string>(ctx, "PRAGMA integrity_check").value_or("failed"), "ok");
      EXPECT_EQ(db->Get<int64_t>(ctx, "PRAGMA user_version").value_or(-1),
                pluvo::repository::kCurrentSchemaVersion);
      EXPECT_EQ(db->Get<std::string>(ctx, "SELECT role FROM schema_metadata").value_or("none"),
                role);
      PLUVO_EXPECT_OK(db->Close());
    }
    // What the killed start was writing is swept, not left beside the databases.
    for (const auto& entry : std::filesystem::directory_iterator(db_dir)) {
      // The temporary names begin with ".quorvel-write-", so looking for a leading dot finds them,
      // and any other hidden file too. The iterator itself does not yield the "." and ".."
      // entries.
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

TEST_F(ServeTest, ATakenPortMovesOnlyWithTheFallbackSwitch) {
  // The port stays held for the whole test, so both children below are given the same occupied
  // port and differ only in the fallback switch.
  HeldPort taken;
  const std::string preferred = "127.0.0.1:" + std::to_string(taken.port());
  {
    Child child({"--workspace", Workspace()},
                Env({"QUORVEL_SERVER_PORT=" + std::to_string(taken.port())}));
    std::optional<int> status = child.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 1);
    EXPECT_EQ(child.Stderr().rfind("listening on " + preferred + ": ", 0), 0u) << child.Stderr();
    EXPECT_NE(child.Stderr().find("address already in use"), std::string::npos);
    // Empty standard output shows that the banner is not printed ahead of a successful listen. A
    // parent process reading it would otherwise be given an address that does not work.
    EXPECT_EQ(child.Stdout(), "");
  }
  {
    Child child({"--workspace", Workspace()},
                Env({"QUORVEL_SERVER_PORT=" + std::to_string(taken.port()),
                     "QUORVEL_SERVER_PORT_FALLBACK=1"}));
    int port = BannerPort(child);
    ASSERT_GT(port, 0);
    // With the switch on, the banner and health must both give the port really in use, while the
    // warning on standard error still names the preferred address.
    EXPECT_NE(port, taken.port());
    EXPECT_NE(child.Stderr().find("preferred sidecar port is occupied; using a dynamic port"),
              std::string::npos)
        << child.Stderr();
    EXPECT_NE(child.Stderr().find(preferred), std::string::npos) << child.Stderr();
    nlohmann::json health = Health(port);
    ASSERT_TRUE(health.is_object());
    EXPECT_EQ(health["data"]["port"], port);
    EXPECT_EQ(health["data"]["origin"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ExitCodeAfterSignal(child, SIGTERM, 5s), 0);
  }
}

TEST_F(ServeTest, WebTargetMapsItsBasePaths) {
  const std::string config_path = dir_ + "/server.yaml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child that reads the file is started.
  std::ofstream(config_path) << "web_base_path: /studio\nweb_api_base_path: /studio-api\n";
  const std::vector<std::string> web_env =
      WebTargetEnv({"QUORVEL_WEB_ORIGIN=https://studio.example"});
  Child child({"--workspace", Workspace(), "--config", config_path}, Env(web_env));
  int port = BannerPort(child);
  ASSERT_GT(port, 0);
  EXPECT_NE(child.Stdout().find("Agent runtime: Coordinator + Weave (existing Pi sessions "
                                "retained)\n"),
            std::string::npos);
  // The web target answers /mcp with 404, so its banner does not advertise it.
  EXPECT_EQ(child.Stdout().find("MCP endpoint:"), std::string::npos) << child.Stdout();
  EXPECT_NE(child.Stdout().find("Workspace: " + Workspace() + "\n"), std::string::npos);

  pluvo::httpserver::testing::RawClient raw(port);
  // The request is sent as raw bytes so that the redirect itself is seen and not followed.
  // "Connection: close" has the server end the connection after its answer, which lets ReadAll
  // finish before its limit.
  raw.Send("GET /studio?tab=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string redirect = raw.ReadAll(5s);
  EXPECT_EQ(redirect.rfind("HTTP/1.1 308", 0), 0u) << redirect;
  // The path gains its trailing slash and the query is passed on as it was sent: "a%20b" must come
  // back still encoded, neither decoded to a space nor encoded a second time.
  EXPECT_NE(redirect.find("Location: /studio/?tab=a%20b\r\n"), std::string::npos) << redirect;

  // Health has to answer both under the configured API base and at its default path, so a caller
  // that does not know the mapping still gets a reply.
  nlohmann::json mapped = Health(port, "/studio-api/health");
  ASSERT_TRUE(mapped.is_object());
  EXPECT_EQ(mapped["data"]["status"], "ok");
  nlohmann::json direct = Health(port);
  ASSERT_TRUE(direct.is_object());
  EXPECT_EQ(direct["data"]["status"], "ok");
  // Open to any browser, health names no directory of the server.
  for (const nlohmann::json& health : {mapped, direct}) {
    // Searching the whole serialized document finds the workspace path under any key, while the
    // next check rules out the storage object by name.
    EXPECT_EQ(health.dump().find(Workspace()), std::string::npos) << health.dump();
    EXPECT_FALSE(health["data"].contains("storage")) << health.dump();
    EXPECT_TRUE(health["data"].contains("buildId")) << health.dump();
  }

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 5s), 0);
}

TEST_F(ServeTest, FailuresBeforeServingEndWithOneLine) {
  const std::string only_web_base = dir_ + "/only-web-base.yaml";
  std::ofstream(only_web_base) << "web_base_path: /studio\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // This is compared with the whole of standard error, newline included, and not just with its
    // start. An empty string means the wording is left open and the general checks alone apply.
    std::string want_prefix;
  };
  // Each row gives the child one reason to stop. The first supplies storage, origin and key
  // settings along with a config file that sets one of the two base paths, so the error reached is
  // the one about the paths. The last two differ in how storage falls short: one asks for local
  // storage, the other for s3 with just an endpoint.
  const Case cases[] = {
      {{"--config", only_web_base},
       {"QUORVEL_APP_TARGET=web", "QUORVEL_ASSET_STORAGE=s3",
        "QUORVEL_ASSET_ENDPOINT=https://objects.example", "QUORVEL_ASSET_REGION=r",
        "QUORVEL_ASSET_BUCKET=b", "QUORVEL_ASSET_ACCESS_KEY_ID=k",
        "QUORVEL_ASSET_SECRET_ACCESS_KEY=s", "QUORVEL_WEB_ORIGIN=https://studio.example",
        "QUORVEL_KOLVANE_API_BASE_URL=https://accounts.example",
        "QUORVEL_SECRETS_KEY=" + std::string(64, '7')},
       "web_base_path and web_api_base_path must be distinct non-overlapping root-relative "
       "paths\n"},
      {{}, {"QUORVEL_SIDECAR_MODE=1", "QUORVEL_SIDECAR_TOKEN=short"}, ""},
      // The web target names its storage requirement before the cause.
      {{},
       {"QUORVEL_APP_TARGET=web", "QUORVEL_ASSET_STORAGE=local"},
       "the web target requires cloud asset storage: Web assets require cloud storage\n"},
      {{},
       {"QUORVEL_APP_TARGET=web", "QUORVEL_ASSET_STORAGE=s3",
        "QUORVEL_ASSET_ENDPOINT=https://objects.example"},
       "the web target requires cloud asset storage: cloud assets require endpoint, region, "
       "bucket and access credentials in Vesk\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--workspace", Workspace()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, Env(c.env));
    std::optional<int> status = child.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 1) << child.Stderr();
    const std::string err = child.Stderr();
    // This must come before the newline check. For an empty string find returns npos, and size() -
    // 1 wraps round to the same value, so the two would compare equal and a silent failure would
    // pass.
    ASSERT_FALSE(err.empty());
    // The first newline has to be the last character, which holds for exactly one finished line.
    // "a\n" gives 1 and 1; "a\nb\n" gives 1 and 3 and fails.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    if (!c.want_prefix.empty()) {
      EXPECT_EQ(err, c.want_prefix);
    }
    EXPECT_EQ(child.Stdout(), "");
  }
}

TEST_F(ServeTest, ClosingStandardInputEndsTheServerWhenAsked) {
  Child child({"--workspace", Workspace()}, Env({"QUORVEL_EXIT_ON_STDIN_CLOSE=true"}));
  ASSERT_GT(BannerPort(child), 0);
  // No signal is sent in this test, so closing the pipe is what must lead to the exit with code 0.
  child.CloseStdin();
  std::optional<int> status = child.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
}

TEST_F(ServeTest, StandardInputIsIgnoredByDefault) {
  Child child({"--workspace", Workspace()}, Env());
  ASSERT_GT(BannerPort(child), 0);
  child.CloseStdin();
  // The pause gives a server that did react to the closed input time to exit, so that Alive is not
  // asked too early. The interrupt afterwards shows that the server still shuts down in the normal
  // way.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.Alive());
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 5s), 0);
}

TEST_F(ServeTest, ASecondInterruptDuringTheShutdownEndsTheProcessAtOnce) {
  Child child({"--workspace", Workspace()}, Env());
  int port = BannerPort(child);
  ASSERT_GT(port, 0);
  // A request whose head never ends keeps the shutdown waiting for its connection.
  pluvo::httpserver::testing::RawClient slow(port);
  // The blank line that ends a request head is left out on purpose, so the server keeps waiting
  // for more headers. The client object has to outlive both signals, or its connection might close
  // and let the shutdown finish.
  ASSERT_TRUE(slow.Send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // The server needs a moment to accept the connection and start on the request. An interrupt that
  // came first could find nothing open and end the process straight away.
  std::this_thread::sleep_for(100ms);
  child.Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  // This proves that the first interrupt alone did not end the process; without it the second
  // signal might be sent to a child that had already exited.
  ASSERT_TRUE(child.Alive()) << "the orderly shutdown waits for the open connection";
  child.Signal(SIGINT);
  std::optional<int> status = child.Wait(2s);
  ASSERT_TRUE(status.has_value());
  // The raw wait status is examined here because the process must die from the signal itself, not
  // exit with a code. WTERMSIG has a meaning only when WIFSIGNALED is true.
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
}

TEST_F(ServeTest, AConnectionStillOpenAfterTheLimitIsCut) {
  Child child({"--workspace", Workspace()}, Env());
  int port = BannerPort(child);
  ASSERT_GT(port, 0);
  pluvo::httpserver::testing::RawClient slow(port);
  ASSERT_TRUE(slow.Send("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(100ms);
  auto signalled = Clock::now();
  // The wait of 10 s is longer than the 7 s bound below, so a shutdown that takes, say, 8 s is
  // reported as too slow and not as a missing exit. The code must still be 0: cutting off a
  // stalled client counts as an orderly end.
  EXPECT_EQ(ExitCodeAfterSignal(child, SIGINT, 10s), 0) << child.Stderr();
  EXPECT_LT(Clock::now() - signalled, 7s);
}

}  // namespace

TEST_F(ServeTest, OperationFlagsPrintOneDocumentAndNeverServe) {
  struct Case {
    std::vector<std::string> flags;
    std::string want_stdout;
  };
  // The rows share a workspace and run in order, so the database is already initialized when it is
  // described, and both ends of "versions" are the current version. If that were 30, the text
  // would hold [30,30]. One flag has two dashes and the other has one, so both spellings are
  // covered.
  const Case cases[] = {
      {{"--initialize-database"}, "{\"driver\":\"sqlite\",\"initialized\":true}\n"},
      {{"-describe-database"},
       "{\"format\":1,\"versions\":[" + std::to_string(kCurrentSchemaVersion) + "," +
           std::to_string(kCurrentSchemaVersion) + "],\"phase\":\"none\",\"target\":0}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--workspace", Workspace()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Child child(args, Env());
    std::optional<int> status = child.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0) << child.Stderr();
    EXPECT_EQ(child.Stdout(), c.want_stdout);
    EXPECT_EQ(child.Stderr(), "");
  }
  EXPECT_TRUE(std::filesystem::exists(Workspace() + "/.quorvel-pluvo/db"));
  // This is checked after the runs above because the database directory must exist by then while
  // the log directory must not.
  EXPECT_FALSE(std::filesystem::exists(Workspace() + "/.quorvel-pluvo/logs"))
      << "an operation writes no log files";

  Child storage({"serve", "--workspace", Workspace(), "--describe-storage"}, Env());
  ASSERT_TRUE(storage.Wait(10s).has_value());
  // With exceptions turned off, bad input gives a discarded value, which is not an object. The
  // assertion below can then print what the child wrote in place of an exception ending the test.
  nlohmann::json doc = nlohmann::json::parse(storage.Stdout(), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << storage.Stdout() << storage.Stderr();
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["workspaceRoot"], Workspace());
  // The order of the keys is checked on the text, because nlohmann::json sorts the keys of a
  // parsed object and the order in which they were printed is lost.
  EXPECT_EQ(storage.Stdout().rfind("{\"version\":1,\"workspaceRoot\":", 0), 0u);

  Child both({"serve", "--workspace", Workspace(), "--describe-database", "--initialize-database"},
             Env());
  std::optional<int> status = both.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 1);
  EXPECT_EQ(both.Stderr(), "database and storage operation flags are mutually exclusive\n");
  EXPECT_EQ(both.Stdout(), "");
}

TEST_F(ServeTest, SidecarModeAnnouncesReadinessOnceAndGuardsRequests) {
  const std::string token(32, 'k');
  Child child({"--workspace", Workspace()},
              Env({"QUORVEL_SIDECAR_MODE=1", "QUORVEL_SIDECAR_TOKEN=" + token}));
  // The marker can arrive before the rest of its line, so the test waits for it and then for the
  // closing brace and newline. The output is read afresh afterwards, when the JSON is complete.
  std::optional<std::string> out = child.WaitForStdout("QUORVEL_SIDECAR_READY ", 10s);
  ASSERT_TRUE(out.has_value()) << child.Stdout() << child.Stderr();
  out = child.WaitForStdout("}\n", 5s);
  ASSERT_TRUE(out.has_value());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  out = child.Stdout();

  std::vector<std::string> ready;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    // The workspace is new, so there is nothing to upgrade and no migration line may be printed.
    EXPECT_EQ(line.rfind("QUORVEL_SIDECAR_MIGRATION ", 0), std::string::npos) << line;
    if (line.rfind("QUORVEL_SIDECAR_READY ", 0) == 0) ready.push_back(line);
  }
  ASSERT_EQ(ready.size(), 1u) << *out;
  // If the banner line were missing, find would return npos, the largest value, and the comparison
  // would fail, so this checks that the line is there as well as its place.
  EXPECT_GT(out->find(ready[0]), out->find("Agent runtime: ")) << "the banner comes first";
  nlohmann::json doc =
      nlohmann::json::parse(ready[0].substr(strlen("QUORVEL_SIDECAR_READY ")), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << ready[0];
  EXPECT_EQ(doc["storage"]["version"], 1);
  EXPECT_EQ(doc["storage"]["workspaceRoot"], Workspace());
  EXPECT_FALSE(doc["storage"]["browserProfile"].get<std::string>().empty());
  EXPECT_EQ(doc["runtimeVersion"], "0.1.20");
  EXPECT_TRUE(doc["buildId"].is_string() && !doc["buildId"].get<std::string>().empty());
  EXPECT_EQ(doc["protocolMajor"], 1);
  EXPECT_EQ(doc["database"]["version"], kCurrentSchemaVersion);
  EXPECT_TRUE(doc["database"]["migrationFromVersions"].is_array());
  EXPECT_EQ(doc["origin"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(doc["port"], port);
  // The text must open with the storage object, and that object with its version. The offset
  // equals the length of the marker, 22 characters, so the JSON starts directly after it.
  EXPECT_EQ(ready[0].find("{\"storage\":{\"version\":1,"), strlen("QUORVEL_SIDECAR_READY "));

  httplib::Client client("127.0.0.1", port);
  httplib::Result refused = client.Get("/api/v1/projects");
  // A httplib result is true when a response arrived, whatever its status, so this separates a
  // failed connection from a refusal.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  httplib::Result allowed = client.Get("/api/v1/projects", {{"X-Quorvel-Sidecar-Token", token}});
  ASSERT_TRUE(allowed);
  // Any status but 401 will do, since the point is that the token gets the request past the guard
  // and not what the project list returns.
  EXPECT_NE(allowed->status, 401);

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGTERM, 5s), 0) << child.Stderr();
}

TEST_F(ServeTest, SidecarModeReportsTheUpgradeOfAnOldWorkspaceBeforeReadiness) {
  const std::string token(32, 'k');
  const std::vector<std::string> sidecar = {"QUORVEL_SIDECAR_MODE=1",
                                            "QUORVEL_SIDECAR_TOKEN=" + token};
  const std::string db_dir = Workspace() + "/.quorvel-pluvo/db";
  {
    // Lays the workspace out, then puts a version-24 workspace database in place.
    Child first({"--workspace", Workspace()}, Env());
    ASSERT_GT(BannerPort(first), 0);
    // The first server must have exited before its files are replaced, so the scope waits for it.
    // Otherwise it could still write to the database being removed.
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Wait(5s).has_value());
  }
  // SQLite finds the -wal and -shm files by the database's name, so leftovers of the first
  // database must not lie beside the older file about to take its place. Removing a file that does
  // not exist is not an error, so it does not matter which of them the shutdown left. The settings
  // database stays as it was.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(db_dir + "/app.db" + suffix);
  }
  pluvo::repository::upgrade::testing::CreateDatabaseFile(db_dir + "/app.db", "workspace", 24);

  Child child({"--workspace", Workspace()}, Env(sidecar));
  std::optional<std::string> out = child.WaitForStdout("QUORVEL_SIDECAR_READY ", 20s);
  ASSERT_TRUE(out.has_value()) << child.Stdout() << child.Stderr();
  ASSERT_TRUE(child.WaitForStdout("}\n", 5s).has_value());
  const int port = BannerPort(child);
  ASSERT_GT(port, 0);
  out = child.Stdout();

  std::vector<std::string> phases;
  int ready = 0;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("QUORVEL_SIDECAR_READY ", 0) == 0) ++ready;
    if (line.rfind("QUORVEL_SIDECAR_MIGRATION ", 0) != 0) continue;
    // The lines are read in the order they were printed, so a count above 0 here means that
    // readiness was announced before the upgrade was finished.
    EXPECT_EQ(ready, 0) << "a migration line after readiness: " << line;
    nlohmann::json doc =
        nlohmann::json::parse(line.substr(strlen("QUORVEL_SIDECAR_MIGRATION ")), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << line;
    EXPECT_EQ(doc["database"]["version"], kCurrentSchemaVersion);
    EXPECT_EQ(doc["runtimeVersion"], "0.1.20");
    // The role is added when the line has one: phase "committed" with role "workspace" becomes
    // "committed/workspace", while a phase without a role is kept as it is. The last phase is
    // expected in that bare form.
    phases.push_back(doc["phase"].get<std::string>() +
                     (doc.contains("role") ? "/" + doc["role"].get<std::string>() : ""));
  }
  EXPECT_EQ(ready, 1) << *out;
  ASSERT_FALSE(phases.empty()) << *out;
  EXPECT_NE(std::find(phases.begin(), phases.end(), "backing-up/workspace"), phases.end()) << *out;
  EXPECT_NE(std::find(phases.begin(), phases.end(), "committed/workspace"), phases.end()) << *out;
  EXPECT_EQ(phases.back(), "business-writes-allowed") << *out;

  EXPECT_EQ(
      pluvo::repository::upgrade::testing::QueryInt(db_dir + "/app.db", "PRAGMA user_version"),
      kCurrentSchemaVersion);
  EXPECT_EQ(pluvo::repository::upgrade::testing::QueryInt(db_dir + "/app.db",
                                                          "SELECT COUNT(*) FROM library_revisions"),
            3);
  // One entry holding a journal.json is enough. If the migrations directory were missing, the
  // iterator would throw and the test would fail there.
  bool journal = false;
  for (const auto& entry : std::filesystem::directory_iterator(db_dir + "/app.db.migrations")) {
    journal = journal || std::filesystem::exists(entry.path() / "journal.json");
  }
  EXPECT_TRUE(journal);

  EXPECT_EQ(ExitCodeAfterSignal(child, SIGTERM, 5s), 0) << child.Stderr();
}

TEST_F(ServeTest, NoPrefixedLineOutsideSidecarMode) {
  Child child({"--workspace", Workspace()}, Env());
  ASSERT_GT(BannerPort(child), 0);
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait(5s).has_value());
  // The output is read after the process has ended, so what it prints while shutting down is
  // covered too. The text searched for is the part that the readiness and migration markers share.
  EXPECT_EQ(child.Stdout().find("QUORVEL_SIDECAR_"), std::string::npos) << child.Stdout();
}

TEST_F(ServeTest, PostgresOperationsAgainstARealServer) {
  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg;
  PLUVO_POSTGRES_TEST_SETUP(pg);
  // The password stays in the environment, as the flags demand.
  const std::vector<std::string> env =
      Env({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg->url()});
  struct Run {
    int code;
    std::string out, err;
  };
  // Runs one operation to its end and returns its code and both streams. The extra variables are
  // added after the shared ones in a copy, so they do not carry over to the next run. A child
  // still running after 60 s is reported as -1, which none of the expected codes equals.
  auto run = [&](std::vector<std::string> flags, std::vector<std::string> extra = {}) -> Run {
    std::vector<std::string> args = {"serve", "--workspace", Workspace()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> child_env = env;
    child_env.insert(child_env.end(), extra.begin(), extra.end());
    Child child(args, child_env);
    std::optional<int> status = child.Wait(60s);
    if (!status) return {-1, child.Stdout(), child.Stderr()};
    return {ExitCode(*status), child.Stdout(), child.Stderr()};
  };

  // What --describe-database prints of a database at version.
  auto described = [](int64_t version, bool initialized) {
    return "{\"driver\":\"postgres\",\"version\":" + std::to_string(version) +
           ",\"target\":" + std::to_string(kPostgresSchemaVersion) +
           ",\"initialized\":" + (initialized ? "true" : "false") + "}\n";
  };
  // Describing comes first to show that it works on a database without a schema and reports
  // version 0 for it.
  Run before = run({"--describe-database"});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out, described(0, false));
  Run init = run({"--initialize-database"});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(init.out, "{\"driver\":\"postgres\",\"initialized\":true}\n");
  Run after = run({"--describe-database"});
  EXPECT_EQ(after.out, described(kPostgresSchemaVersion, true)) << after.err;

  const std::string archive = dir_ + "/backup.dump";
  Run backup = run({"--backup-postgres", archive});
  EXPECT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(backup.out, "");
  EXPECT_TRUE(std::filesystem::exists(archive));
  // The same path a second time must be refused, so an existing archive is not overwritten. The
  // restore at the end of the test reads this file.
  Run again = run({"--backup-postgres", archive});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");

  // Without an object store the upload fails after the backup, which stays.
  const std::string second = dir_ + "/second.dump";
  Run upload = run({"--backup-postgres", second, "--backup-postgres-object", "backups/a.dump"});
  EXPECT_EQ(upload.code, 1);
  EXPECT_EQ(upload.out, "");
  EXPECT_TRUE(std::filesystem::exists(second)) << upload.err;
  // The bucket has the name given to the test server below, and the prefix is put before the
  // object name: "assets" and "backups/a.dump" make the key "assets/backups/a.dump".
  auto s3_env = [](const std::string& endpoint) {
    return std::vector<std::string>{"QUORVEL_ASSET_STORAGE=s3",
                                    "QUORVEL_ASSET_ENDPOINT=" + endpoint,
                                    "QUORVEL_ASSET_REGION=us-east-1",
                                    "QUORVEL_ASSET_BUCKET=b",
                                    "QUORVEL_ASSET_PREFIX=assets",
                                    "QUORVEL_ASSET_ACCESS_KEY_ID=S3RVER",
                                    "QUORVEL_ASSET_SECRET_ACCESS_KEY=S3RVER"};
  };
  // An unreachable store names only the operation, and the archive stays.
  const std::string third = dir_ + "/third.dump";
  Run s3 = run({"--backup-postgres", third, "--backup-postgres-object", "backups/a.dump"},
               s3_env("http://127.0.0.1:1"));
  EXPECT_EQ(s3.code, 1);
  // The whole of standard error is compared, so the endpoint or any other detail of the connection
  // would make this fail.
  EXPECT_EQ(s3.err, "asset storage upload failed\n");
  EXPECT_TRUE(std::filesystem::exists(third));

  // Against the S3-compatible test server the archive is uploaded and read back.
  Result<std::unique_ptr<pluvo::service::assetstorage::testing::S3rverPeer>> peer =
      pluvo::service::assetstorage::testing::S3rverPeer::Start(dir_ + "/s3rver", "b");
  PLUVO_ASSERT_OK(peer);
  const std::string fourth = dir_ + "/fourth.dump";
  Run uploaded = run({"--backup-postgres", fourth, "--backup-postgres-object", "backups/a.dump"},
                     s3_env((*peer)->Endpoint()));
  EXPECT_EQ(uploaded.code, 0) << uploaded.err;
  // The archive is read in binary mode and in full, because its size and SHA-256 have to equal the
  // ones the command printed about the upload.
  std::ifstream dump(fourth, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
  EXPECT_EQ(uploaded.out,
            "{\"backup\":{\"backend\":\"s3\",\"bucket\":\"b\",\"key\":"
            "\"assets/backups/a.dump\"},\"bytes\":" +
                std::to_string(bytes.size()) + ",\"sha256\":\"" + pluvo::crypto::Sha256Hex(bytes) +
                "\"}\n");
  EXPECT_TRUE(std::filesystem::exists(fourth));

  // A restore into a sibling database chosen by name, then that database described.
  Result<std::string> sibling = pg->CreateSibling("restore");
  PLUVO_ASSERT_OK(sibling);
  const std::string name = pg->name() + "_restore";
  // The DSN in the environment is unchanged and still names the first database, so the flag is
  // what directs the restore, and the description after it, to the sibling.
  Run restore = run({"--postgres-database", name, "--restore-postgres", archive});
  EXPECT_EQ(restore.code, 0) << restore.err;
  EXPECT_EQ(restore.out, "");
  Run restored = run({"--postgres-database", name, "--describe-database"});
  EXPECT_EQ(restored.out, described(kPostgresSchemaVersion, true)) << restored.err;
}
