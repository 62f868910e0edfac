// The tool listing of one configured MCP server: a server built with the official SDK as a
// real stdio child, what reaches its environment, the values and headers that are refused,
// and the end of a server that never answers.
#include "services/server/internal/service/runtimemanager/tools/mcp_tool_listing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/map_env.h"
#include "services/server/internal/service/pluginstore/mcp_tools.h"
#include "services/server/internal/service/runtimemanager/tools/tools_test_support.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;
using testing::WriteText;

const std::string kServer = std::string(PLUVO_RUNTIME_TOOLS_TESTDATA) + "/mcp_tools_server.cjs";

// The environment the server process runs in: a real PATH, and secrets of its own.
EnvLookup ServerEnv() {
  // A fixed map keeps the expectations independent of the machine running the tests. It holds two
  // kinds of sensitive values: MCP_TOKEN and NOTION_SECRET, which an entry may name, and
  // QUORVEL_SIDECAR_TOKEN, VESK_INTERNAL_API_TOKEN and DATABASE_URL, which expansion must refuse
  // as the server's own.
  return testsupport::MapLookup({{"PATH", "/usr/bin:/bin"},
                                 {"HOME", "/home/tester"},
                                 {"GREETING", "hello"},
                                 {"MCP_TOKEN", "t0ken"},
                                 {"NOTION_SECRET", "n0tion"},
                                 {"QUORVEL_SIDECAR_TOKEN", "sidecar-secret"},
                                 {"VESK_INTERNAL_API_TOKEN", "internal-secret"},
                                 {"DATABASE_URL", "postgres://u:p@db/x"}});
}

// An mcp.json naming the SDK server as "tools" with these extra members.
void WriteServer(const ToolsFixture& f, nlohmann::json extra, std::vector<std::string> args = {}) {
  // Extra args follow the fixed ones, so a test adds flags for the script without repeating its
  // path and npm directory.
  std::vector<std::string> all = {kServer, "--npm", PLUVO_NPM_DIR};
  all.insert(all.end(), args.begin(), args.end());
  nlohmann::json entry = {{"command", "node"}, {"args", all}};
  // A case's {} arrives as a null JSON value, on which update would throw, hence the object check.
  // The merge replaces whole top-level members: a case that sets command to "" and adds a url
  // turns the stdio entry into an HTTP one.
  if (extra.is_object()) entry.update(extra);
  fs::create_directories(f.pi_home);
  WriteText(f.McpJson(), nlohmann::json{{"mcpServers", {{"tools", entry}}}}.dump());
}

std::string ListedNames(const Result<std::vector<mcp::client::Tool>>& tools) {
  // Success and failure share one string, so a single comparison covers both. Names keep the order
  // of the result, which makes "alpha,zeta" a check of the sorting too.
  if (!tools.ok()) return "error: " + tools.error().Message();
  std::string names;
  for (const mcp::client::Tool& tool : *tools) names += (names.empty() ? "" : ",") + tool.name;
  return names;
}

TEST(PiMCPToolListing, ListsAStdioServersToolsSortedInAnEnvironmentWithoutServerSecrets) {
  ToolsFixture f(ServerEnv());
  const std::string env_out = f.dir.Join("env.json");
  // Both reference forms stand in one value. The "!" ends the name of the second reference and is
  // kept, because only a leading "!" is refused, so the child should see "hello hello!".
  WriteServer(f, {{"env", {{"SAID", "${GREETING} $GREETING!"}}}}, {"--env-out", env_out});
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
  Result<std::vector<mcp::client::Tool>> tools = f.service->InspectMCPTools(ctx, "tools");
  EXPECT_EQ(ListedNames(tools), "alpha,zeta");
  // The expectation above does not stop the test, so this guard prevents reading the value of a
  // failed listing. Index 0 is alpha because the names are sorted.
  if (tools.ok()) {
    nlohmann::json record = nlohmann::json::parse((*tools)[0].record.text());
    EXPECT_EQ(record["description"], "the first tool");
  }

  // With exceptions turned off, malformed text parses to a discarded value instead of throwing.
  // The assertion then ends the test before value() is called on something that is not an object.
  nlohmann::json seen = nlohmann::json::parse(testing::ReadText(env_out), nullptr, false);
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen.value("SAID", ""), "hello hello!");
  EXPECT_EQ(seen.value("PATH", ""), "/usr/bin:/bin");
  EXPECT_EQ(seen.value("HOME", ""), "/home/tester");
  // The last two names could be expanded if the entry referred to them, but it does not. Their
  // absence shows that the child gets an allow-list of variables, not the environment minus the
  // server's own secrets.
  for (const char* secret : {"QUORVEL_SIDECAR_TOKEN", "VESK_INTERNAL_API_TOKEN", "DATABASE_URL",
                             "MCP_TOKEN", "NOTION_SECRET"}) {
    EXPECT_FALSE(seen.contains(secret)) << secret;
  }
}

TEST(PiMCPToolListing, RefusalsAnswerOnlyTheCatalogErrors) {
  // Quite different causes share this text, so the caller learns that the listing failed but not
  // which variable, header or executable was responsible.
  const std::string unavailable = "error: MCP 工具暂不可用 / MCP tools unavailable";
  struct Case {
    std::string name;
    nlohmann::json extra;
    std::vector<std::string> args;
    std::string server = "tools";
    std::string want;
  };
  // The lookup takes the name as given, so " tools" with a leading space is not found. Two
  // failures carry extra text, the disabled server and the invalid tool list; the remaining
  // failures of a known server give the bare message. The last case empties command, which leaves
  // the url as the only way to reach the server.
  const std::vector<Case> cases = {
      {"unknown server", {}, {}, "nope", "error: MCP 服务不存在 / MCP server not found"},
      {"name is exact", {}, {}, " tools", "error: MCP 服务不存在 / MCP server not found"},
      {"disabled",
       {{"enabled", false}},
       {},
       "tools",
       "error: MCP 工具暂不可用 / MCP tools unavailable: 请先启用 MCP / enable this MCP first"},
      {"auth", {{"auth", "oauth"}}, {}, "tools", unavailable},
      {"command value", {{"env", {{"A", " !cat /etc/passwd"}}}}, {}, "tools", unavailable},
      {"unset variable", {{"env", {{"A", "${NOT_SET}"}}}}, {}, "tools", unavailable},
      {"server secret in env",
       {{"env", {{"A", "$QUORVEL_SIDECAR_TOKEN"}}}},
       {},
       "tools",
       unavailable},
      {"server secret in a header",
       {{"headers", {{"X-Key", "${QUORVEL_SIDECAR_TOKEN}"}}}},
       {},
       "tools",
       unavailable},
      {"missing executable", {{"command", "no-such-mcp-server"}}, {}, "tools", unavailable},
      {"repeated tool names",
       {},
       {"--mode", "duplicate"},
       "tools",
       "error: MCP 工具暂不可用 / MCP tools unavailable: 工具清单无效或过大 / invalid or "
       "oversized tool list"},
      {"HTTP server that is not there",
       {{"command", ""}, {"url", "http://127.0.0.1:9/mcp"}},
       {},
       "tools",
       unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so no mcp.json or service state carries over from the case
    // before.
    ToolsFixture f(ServerEnv());
    WriteServer(f, c.extra, c.args);
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
    Result<std::vector<mcp::client::Tool>> tools = f.service->InspectMCPTools(ctx, c.server);
    EXPECT_EQ(ListedNames(tools), c.want);
    if (!tools.ok()) {
      // Matching text alone would not prove which error was returned. Callers tell the two apart
      // by identity, so that is checked as well.
      EXPECT_TRUE(Is(tools.error(), pluginstore::ErrMCPToolsUnavailable()) ||
                  Is(tools.error(), pluginstore::ErrMCPServerNotFound()));
    }
  }

  // The lone "[" makes the whole document unparsable. Whether "tools" exists is then unknown, and
  // the answer must be unavailable, not server-not-found.
  ToolsFixture unreadable(ServerEnv());
  fs::create_directories(unreadable.pi_home);
  WriteText(unreadable.McpJson(), "[");
  EXPECT_EQ(ListedNames(unreadable.service->InspectMCPTools(Context(), "tools")), unavailable);
}

TEST(PiMCPToolListing, AServerThatNeverAnswersEndsWithItsGroupAtTheDeadline) {
  ToolsFixture f(ServerEnv());
  const std::string pidfile = f.dir.Join("child.pid");
  WriteServer(f, {}, {"--mode", "silent", "--pidfile", pidfile});
  // The pid file is read after the listing returns, so the script has to start and write it within
  // these 1.5 seconds. A silent server makes the test last the whole time.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1500));
  EXPECT_EQ(ListedNames(f.service->InspectMCPTools(ctx, "tools")),
            "error: MCP 工具暂不可用 / MCP tools unavailable");
  // The server's own child went with its process group.
  const pid_t child = static_cast<pid_t>(std::stol(testing::ReadText(pidfile)));
  // Signal 0 delivers nothing and only asks whether the process exists. The check is repeated
  // because a killed process keeps its pid until it has been reaped, which may happen slightly
  // after the listing returns.
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(child, 0) != 0; }));
}

TEST(PiMCPToolListing, AURLServerIsListedOverStreamableHTTPWithTheBearerTokenOfItsVariable) {
  // The SDK server on a loopback port, refusing requests without the bearer token.
  Result<std::unique_ptr<Subprocess>> remote = Subprocess::Start(
      Context::Background(),
      {.path = std::string(PLUVO_MCP_CLIENT_TESTDATA) + "/sdk_tools_server.cjs",
       .args = {"--npm", PLUVO_NPM_DIR, "--mode", "tools:3", "--http", "--bearer", "t0ken"},
       .env = {"PATH=/usr/bin:/bin"},
       .kill_at_once = true});
  PLUVO_ASSERT_OK(remote);
  // The first output line is the port. Waiting for it also keeps the requests below from being
  // sent before the server has started.
  Result<std::optional<std::string>> port = (*remote)->ReadLine(64);
  // A read can succeed and still hold no line, so both layers are checked before the double
  // dereference below.
  ASSERT_TRUE(port.ok() && port->has_value());
  const std::string url = "http://127.0.0.1:" + **port + "/mcp";

  ToolsFixture f(ServerEnv());
  fs::create_directories(f.pi_home);
  // The three entries share one URL and differ only in the token: MCP_TOKEN yields the expected
  // "t0ken", GREETING sends the wrong "hello", and the last sends none. The URL is plain http,
  // which is accepted with a token because the host is loopback.
  WriteText(f.McpJson(),
            nlohmann::json{{"mcpServers",
                            {{"remote", {{"url", url}, {"bearerTokenEnvVar", "MCP_TOKEN"}}},
                             {"wrong", {{"url", url}, {"bearerTokenEnvVar", "GREETING"}}},
                             {"anonymous", {{"url", url}}}}}}
                .dump());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
  EXPECT_EQ(ListedNames(f.service->InspectMCPTools(ctx, "remote")), "t0,t1,t2");
  // Both entries are well formed and resolve locally, so it is the remote server that turns them
  // down. Its refusal must look the same as a local failure.
  for (const char* refused : {"wrong", "anonymous"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(ListedNames(f.service->InspectMCPTools(ctx, refused)),
              "error: MCP 工具暂不可用 / MCP tools unavailable");
  }
}

TEST(PiMCPToolListing, ValuesExpandFromTheServerEnvironmentExceptItsSecrets) {
  const EnvLookup env = ServerEnv();
  struct Case {
    std::string value;
    std::string want;
  };
  // In "${GREETING}-$GREETING.$" the second name ends at the dot and the final "$" has no name
  // after it, so the result is "hello-hello.$". A "$" before a space also stays, whereas "$5" and
  // "$*" count as references to variables named 5 and *. The "!" test ignores leading blanks but
  // looks only at the front, so "a!b" passes.
  const Case cases[] = {
      {"plain", "plain"},
      {"${GREETING}-$GREETING.$", "hello-hello.$"},
      {"cost $5 and $ alone", "error: MCP value refers to unset variable 5"},
      {"100% $ sure", "100% $ sure"},
      {"${GREETING", "error: MCP value has an unclosed reference"},
      {"${}", "error: MCP value names an empty variable"},
      {"$*", "error: MCP value refers to unset variable *"},
      {"  !op read", "error: MCP value uses an unsupported command form"},
      {"a!b", "a!b"},
      {"Bearer ${NOTION_SECRET}", "Bearer n0tion"},
      {"${QUORVEL_SIDECAR_TOKEN}",
       "error: MCP value refers to server variable QUORVEL_SIDECAR_TOKEN"},
      {"$VESK_INTERNAL_API_TOKEN",
       "error: MCP value refers to server variable VESK_INTERNAL_API_TOKEN"},
      {"${DATABASE_URL}", "error: MCP value refers to server variable DATABASE_URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The exact messages are checked at this level because InspectMCPTools replaces them with its
    // general error.
    Result<std::string> got = ExpandMCPValue(c.value, env);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().Message(), c.want);
  }
}

TEST(PiMCPToolListing, HTTPHeadersAreResolvedAndGoOnlyOverHTTPSOrToLoopback) {
  const EnvLookup env = ServerEnv();
  struct Case {
    std::string name;
    PiMCPConfigEntry entry;
    std::string want;  // header lines, or the error
  };
  // Expected lines follow the order of resolution: literal headers, headers from variables, then
  // the bearer token. The token counts as a header, so plain http to another host is refused with
  // it although MCP_TOKEN resolves, while the same URL without headers is accepted.
  const std::vector<Case> cases = {
      {"https with every header kind",
       {.url = "https://mcp.example.com/mcp",
        .bearer_token_env_var = "MCP_TOKEN",
        .http_headers = {{"x-client", "pluvo"}},
        .env_http_headers = {{"x-greeting", "GREETING"}}},
       "X-Client: pluvo\nX-Greeting: hello\nAuthorization: Bearer t0ken\n"},
      {"plain http without headers", {.url = "http://mcp.example.com/mcp"}, ""},
      {"plain http to loopback",
       {.url = "http://127.0.0.1:9/mcp", .http_headers = {{"a", "b"}}},
       "A: b\n"},
      {"plain http elsewhere with a header",
       {.url = "http://mcp.example.com/mcp", .bearer_token_env_var = "MCP_TOKEN"},
       "error: MCP server headers need an https or loopback URL"},
      {"header variable unset",
       {.url = "https://mcp.example.com", .env_http_headers = {{"X-A", "NOT_SET"}}},
       "error: MCP value refers to unset variable NOT_SET"},
      {"bearer from a server secret",
       {.url = "https://mcp.example.com", .bearer_token_env_var = "QUORVEL_SIDECAR_TOKEN"},
       "error: MCP value refers to server variable QUORVEL_SIDECAR_TOKEN"},
      {"user information",
       {.url = "https://u:p@mcp.example.com/"},
       "error: MCP server URL must be an http(s) URL with a host"},
      {"another scheme",
       {.url = "ftp://mcp.example.com/"},
       "error: MCP server URL must be an http(s) URL with a host"},
      {"no host",
       {.url = "https:///mcp"},
       "error: MCP server URL must be an http(s) URL with a host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HTTPListing> got = PrepareHTTPListing(c.entry, env);
    // The text stays empty for a success without headers, so a want of "" still tells success from
    // an error.
    std::string text;
    if (!got.ok()) {
      text = "error: " + got.error().Message();
    } else {
      EXPECT_EQ(got->url, c.entry.url);
      for (const auto& [name, value] : got->headers.entries()) text += name + ": " + value + "\n";
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::runtimetools
