// The tool-list reader against servers built with the official MCP SDK: as real child
// processes over stdio, over streamable HTTP on loopback, and a server of this process in
// memory. The limits, cursors and list errors, and a child that never answers.
#include "services/server/internal/service/mcpcatalog/reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/mcp/client/streamable_http.h"

namespace pluvo::service::mcpcatalog {
namespace {

namespace client = mcp::client;

const std::string kServer = std::string(PLUVO_MCP_CLIENT_TESTDATA) + "/sdk_tools_server.cjs";
const std::string kUnavailable = "error: MCP 工具暂不可用 / MCP tools unavailable";
// Wrapping puts the sentinel's text first, then a colon and the detail.
const std::string kInvalidList =
    kUnavailable + ": 工具清单无效或过大 / invalid or oversized tool list";

// The environment is spelled out in full here; the environment test relies on LANG and PATH being
// the only two names in it.
client::Command ServerCommand(std::vector<std::string> args) {
  std::vector<std::string> all = {"--npm", PLUVO_NPM_DIR};
  all.insert(all.end(), args.begin(), args.end());
  return {.path = kServer, .args = std::move(all), .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}};
}

// "n tools: first,second,...,last" or the error's text; every error is the sentinel's.
std::string Summary(const Result<Catalog>& read) {
  if (!read.ok()) {
    EXPECT_TRUE(Is(read.error(), ErrToolsUnavailable())) << read.error().Message();
    return "error: " + read.error().Message();
  }
  // The dots appear from three tools on, even when nothing is left out: one tool gives "1 tools:
  // a", two give "2 tools: a,b", three give "3 tools: a,b,...,c".
  std::string out = std::to_string(read->size()) + " tools";
  if (read->empty()) return out;
  out += ": " + read->front().name;
  if (read->size() > 2) out += "," + (*read)[1].name + ",...";
  if (read->size() > 1) out += "," + read->back().name;
  return out;
}

struct ListingCase {
  std::string mode;
  std::string want;
};

// Both forms of the server read the same: the limits, the cursors, repeats on one page
// and across pages, and an empty list.
const std::vector<ListingCase>& ListingCases() {
  // The last names follow from byte order: among t0 to t2047 the greatest is t999, and among t0 to
  // t119 it is t99. 2048 tools sit exactly on the limit and 2049 are one over.
  static const std::vector<ListingCase> cases = {
      {"tools:2048", "2048 tools: t0,t1,...,t999"},
      {"tools:2049", kInvalidList},
      {"tools:120", "120 tools: t0,t1,...,t99"},
      {"duplicate:0", kInvalidList},
      {"duplicate:55", kInvalidList},
      {"empty", "0 tools"},
  };
  return cases;
}

Context Within(std::chrono::seconds limit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  (void)cancel;  // the deadline ends it
  return ctx;
}

TEST(MCPToolListReader, ReadsAChildProcessesCompleteListSortedByName) {
  for (const ListingCase& c : ListingCases()) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(
        Summary(ReadCommand(Within(std::chrono::seconds(30)), ServerCommand({"--mode", c.mode}))),
        c.want);
  }
  // The records are the server's own, schema included.
  Result<Catalog> read = ReadCommand(Within(std::chrono::seconds(30)), ServerCommand({}));
  // Asserted, not expected, because the next line indexes the list; sorting puts echo at position
  // 1.
  ASSERT_EQ(Summary(read), "4 tools: big,echo,...,sleep");
  nlohmann::json echo = nlohmann::json::parse((*read)[1].record.text());
  EXPECT_EQ(echo["description"], "echoes its arguments");
  EXPECT_EQ(echo["inputSchema"]["properties"]["text"]["type"], "string");
}

TEST(MCPToolListReader, ACommandThatCannotRunIsUnavailable) {
  client::Command missing = ServerCommand({});
  // This command fails when it is started, before any handshake; the one below starts and then
  // exits.
  missing.path = "/nonexistent/mcp-server";
  EXPECT_EQ(Summary(ReadCommand(Context::Background(), missing)), kUnavailable);
  // A program that is no MCP server ends the handshake.
  EXPECT_EQ(Summary(ReadCommand(Within(std::chrono::seconds(10)),
                                {.path = "/bin/true", .env = {"PATH=/usr/bin:/bin"}})),
            kUnavailable);
}

TEST(MCPToolListReader, ASilentChildAndItsGroupAreGoneWhenTheReadEnds) {
  testsupport::TempDir dir;
  const std::string pidfile = dir.Join("child.pid");
  // The server stays silent, so this deadline is what ends the read.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Summary(ReadCommand(ctx, ServerCommand({"--mode", "silent", "--pidfile", pidfile}))),
            kUnavailable);
  // A loose bound: far above the 1.5 seconds of the deadline to allow for a slow machine, yet low
  // enough to catch a read that waits for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::ifstream in(pidfile);
  // Stays 0 when the pidfile is missing or unreadable. The assertion below must stop the test
  // then, since kill with pid 0 addresses the test's own process group.
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // The child leads its group; the grandchild it started (a long sleep) went with it, and
  // the child itself was reaped before the read answered.
  EXPECT_NE(::kill(child, 0), 0);
  // A negative pid addresses the whole group. This is polled because the grandchild is not this
  // process's child: whoever adopts it reaps it, possibly a moment after the read has returned.
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(-child, 0) != 0; }));
}

TEST(MCPToolListReader, AChildSeesOnlyTheEnvironmentItWasGiven) {
  testsupport::TempDir dir;
  // The server writes the environment it sees to this file. The two variables set next exist only
  // in the test process, so finding them in the file would mean the child had inherited them.
  const std::string env_out = dir.Join("env.json");
  ::setenv("VESK_INTERNAL_API_TOKEN", "internal-secret", 1);
  ::setenv("QUORVEL_POSTGRES_DSN", "postgres://u:p@db/x", 1);
  client::Command command = ServerCommand({"--mode", "empty", "--env-out", env_out});
  command.env.push_back("GREETING=hello");
  // The result is kept and checked only after the variables are unset, so they do not leak into
  // later tests.
  Result<Catalog> read = ReadCommand(Within(std::chrono::seconds(20)), command);
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  ::unsetenv("QUORVEL_POSTGRES_DSN");
  EXPECT_EQ(Summary(read), "0 tools");
  std::stringstream text;
  text << std::ifstream(env_out).rdbuf();
  // With exceptions turned off, a missing or broken file parses to a discarded value, which the
  // assertion below reports as a plain failure.
  nlohmann::json seen = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(seen.is_object());
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.items()) names.push_back(name);
  // nlohmann::json iterates an object in key order, so the expected names are listed sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"GREETING", "LANG", "PATH"}));
}

// The SDK server listening on a loopback port for one test.
class HTTPServer {
 public:
  // A failed start or a missing port line leaves url_ empty, since a constructor cannot return an
  // error; tests assert on url() before they use the server.
  explicit HTTPServer(std::vector<std::string> args) {
    client::Command command = ServerCommand(std::move(args));
    command.args.push_back("--http");
    Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
        Context::Background(),
        {.path = command.path, .args = command.args, .env = command.env, .kill_at_once = true});
    if (!child.ok()) return;
    child_ = std::move(child).value();
    // Blocks until the child prints its port, so no test connects before the port is known.
    Result<std::optional<std::string>> port = child_->ReadLine(64);
    if (port.ok() && port->has_value()) url_ = "http://127.0.0.1:" + **port + "/mcp";
  }
  const std::string& url() const { return url_; }

  // Makes a new transport for each call, so one server can be read several times with different
  // headers.
  std::shared_ptr<client::Transport> Transport(httpclient::Headers headers = {}) const {
    return client::NewStreamableHTTPTransport({.url = url_, .headers = std::move(headers)});
  }

 private:
  // Owns the server process, so the object has to outlive each read made through its transports.
  std::unique_ptr<Subprocess> child_;
  std::string url_;
};

TEST(MCPToolListReader, ReadsTheSameOverStreamableHTTP) {
  for (const char* answers : {"events", "json"}) {
    for (const ListingCase& c : ListingCases()) {
      SCOPED_TRACE(std::string(answers) + " " + c.mode);
      std::vector<std::string> args = {"--mode", c.mode};
      if (std::string(answers) == "json") args.push_back("--json");
      // A new server for each case, as the mode is fixed on its command line.
      HTTPServer server(args);
      ASSERT_FALSE(server.url().empty());
      EXPECT_EQ(Summary(ReadTransport(Within(std::chrono::seconds(30)), server.Transport())),
                c.want);
    }
  }
}

TEST(MCPToolListReader, HTTPRequestsCarryTheCallersHeadersAndFailuresAreUnavailable) {
  HTTPServer server({"--mode", "tools:3", "--bearer", "t0ken"});
  ASSERT_FALSE(server.url().empty());
  httpclient::Headers bearer;
  bearer.Set("Authorization", "Bearer t0ken");
  EXPECT_EQ(Summary(ReadTransport(Within(std::chrono::seconds(20)), server.Transport(bearer))),
            "3 tools: t0,t1,...,t2");
  // The same server without the header: the failure shows that the read above passed because of
  // the token.
  EXPECT_EQ(Summary(ReadTransport(Within(std::chrono::seconds(20)), server.Transport())),
            kUnavailable);

  testsupport::RefusingPort refusing;
  EXPECT_EQ(
      Summary(ReadTransport(Within(std::chrono::seconds(20)),
                            client::NewStreamableHTTPTransport({.url = refusing.URL("/mcp")}))),
      kUnavailable);
}

TEST(MCPToolListReader, ReadsAServerOfThisProcessInMemory) {
  // Three tools at two per page need a second page, so the cursor is followed in memory too. They
  // are added out of order to show the sorting.
  auto server = mcp::sdk::Server::New({"in-process", "1"}, {.page_size = 2});
  for (const char* name : {"zeta", "alpha", "mid"}) {
    mcp::sdk::Tool tool;
    tool.name = name;
    tool.input_schema = json::Raw(R"({"type":"object"})");
    // Adding a tool requires a handler; listing does not run it.
    server->AddTool(tool, [](const Context&, const mcp::sdk::CallToolRequest&) {
      return Result<mcp::sdk::CallToolResult>(mcp::sdk::TextResult("ran"));
    });
  }
  EXPECT_EQ(Summary(ReadServer(Within(std::chrono::seconds(10)), server)),
            "3 tools: alpha,mid,...,zeta");
  // A null server is answered with an error before any pipe is made.
  EXPECT_EQ(Summary(ReadServer(Context::Background(), nullptr)), kUnavailable);
}

}  // namespace
}  // namespace pluvo::service::mcpcatalog
