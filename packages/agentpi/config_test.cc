/*
 * Exercises the configuration checks, the environment filtering, the MCP server checks, attachment
 * resolution and the start-up phase reports through their public functions. Most refusals are
 * table-driven: a valid value is changed in one respect and the exact error message is compared,
 * so rewording a message means changing the table too. An empty expected message stands for
 * success. The tests share no fixture, but one sets variables in the process environment and
 * removes them again, and two write files into a temporary directory.
 */
#include "packages/agentpi/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::agentpi {
namespace {

using ::testing::ElementsAre;

// Gives the smallest configuration these tests expect to pass, for each case to spoil. Nothing
// here creates the paths, so normalization is expected to judge their form and not their
// existence. The resolver only has to be present; no test in this file runs it.
Config ValidConfig() {
  Config config;
  config.executable = "/opt/pi/bin/pi";
  config.extension_path = "/opt/pi/extension/index.ts";
  config.agent_directory = "/var/pi";
  config.workspace_resolver = std::make_shared<WorkspaceResolverFunc>(
      [](const Context&, const agent::ProjectID&) -> Result<Workspace> { return Workspace{}; });
  return config;
}

// NormalizeConfig writes its defaults into the object it is given, so the first half reads them
// back from the same Config. A permission already set must survive, while an empty one becomes
// "ask".
TEST(ConfigTest, NormalizationFillsDefaultsAndRefusesEachFaultInOrder) {
  Config ok = ValidConfig();
  ok.default_permission = "workspace-write";  // decided per run
  PLUVO_ASSERT_OK(NormalizeConfig(&ok));
  EXPECT_EQ(ok.session_directory, "/var/pi/sessions");
  EXPECT_EQ(ok.start_timeout, std::chrono::seconds(30));
  EXPECT_EQ(ok.interrupt_timeout, std::chrono::seconds(3));
  Config fresh = ValidConfig();
  PLUVO_ASSERT_OK(NormalizeConfig(&fresh));
  EXPECT_EQ(fresh.default_permission, "ask");

  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  // One message covers three fields, so it cannot tell which of them was at fault.
  const std::string kPaths =
      "invalid Pi configuration: executable, agent directory and managed extension must be "
      "absolute";
  const std::vector<Case> cases = {
      {"relative extension, resolver missing too",
       [](Config& c) {
         // Two faults at once fix the order of the checks: the paths message must win over the one
         // for the missing resolver.
         c.extension_path = "extension/index.ts";
         c.workspace_resolver = nullptr;
       },
       kPaths},
      {"empty executable", [](Config& c) { c.executable = ""; }, kPaths},
      {"no resolver", [](Config& c) { c.workspace_resolver = nullptr; },
       "invalid Pi configuration: workspace resolver is required"},
      {"relative sessions", [](Config& c) { c.session_directory = "sessions"; },
       "invalid Pi configuration: session directory must be absolute"},
      {"negative interrupt", [](Config& c) { c.interrupt_timeout = std::chrono::milliseconds(-1); },
       "invalid Pi configuration"},
      {"negative start", [](Config& c) { c.start_timeout = std::chrono::milliseconds(-1); },
       "invalid Pi configuration"},
      {"unknown permission", [](Config& c) { c.default_permission = "root"; },
       "invalid Pi configuration: unsupported permission \"root\""},
      {"relative skill",
       [](Config& c) {
         // The first entry is valid, so the check has to go past it and look at the later ones.
         c.skill_paths = {"/ok", "skills"};
       },
       "invalid Pi configuration: managed resource paths must be absolute"},
      {"relative extra extension", [](Config& c) { c.extension_paths = {"ext.ts"}; },
       "invalid Pi configuration: managed resource paths must be absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Normalization changes its argument, so each case starts from a new configuration and carries
    // neither defaults nor faults over from the case before.
    Config config = ValidConfig();
    c.change(config);
    Error err = NormalizeConfig(&config);
    EXPECT_EQ(err.Message(), c.want);
    // Callers can match the sentinel whatever detail follows it in the message, including the
    // negative timeouts, whose message is the bare sentinel text.
    EXPECT_TRUE(Is(err, kErrInvalidConfig));
  }
}

TEST(ConfigTest, BaseEnvironmentPassesOnlyTheAllowList) {
  // None of the server's secrets reaches pi: the internal API token, the sidecar and bridge
  // tokens, the database DSN and the storage keys.
  const std::vector<std::string> server = {
      "Path=/usr/bin",
      "LC_ALL=C.UTF-8",
      "lc_all=C",
      "HOME",
      "HOME=/home/u",
      "https_proxy=http://proxy:8080",
      "VESK_INTERNAL_API_TOKEN=0123456789abcdef0123456789abcdef",
      "VESK_INTERNAL_API_URL=http://127.0.0.1:1/api",
      "QUORVEL_SIDECAR_TOKEN=sidecar-secret-token-of-32-characters",
      "QUORVEL_PLUVO_AGENT_BRIDGE_TOKEN=bridge",
      "QUORVEL_POSTGRES_DSN=postgres://u:p@db/pluvo",
      "DATABASE_URL=postgres://u:p@db/pluvo",
      "QUORVEL_ASSET_ACCESS_KEY_ID=AKIA",
      "QUORVEL_ASSET_SECRET_ACCESS_KEY=secret",
      "OPENAI_API_KEY=sk-1",
      "NODE_EXTRA_CA_CERTS=/etc/ca.pem",
  };
  // ElementsAre fixes order and count, so one extra variable fails the test. "Path" passes in
  // mixed case and keeps its spelling. "lc_all=C" is dropped after "LC_ALL=C.UTF-8", so the first
  // spelling stays. The bare "HOME" has no "=" and is dropped without blocking the later
  // "HOME=/home/u".
  EXPECT_THAT(BaseEnvironment(server),
              ElementsAre("Path=/usr/bin", "LC_ALL=C.UTF-8", "HOME=/home/u",
                          "https_proxy=http://proxy:8080", "NODE_EXTRA_CA_CERTS=/etc/ca.pem"));

  // Without an environment of its own, pi gets the server's filtered one.
  ::setenv("VESK_INTERNAL_API_TOKEN", "internal-token-that-must-stay", 1);
  ::setenv("QUORVEL_POSTGRES_DSN", "postgres://u:p@db/pluvo", 1);
  ::setenv("QUORVEL_ASSET_SECRET_ACCESS_KEY", "storage-secret", 1);
  // The search is for the values and not the names, so a value passed on under another name would
  // be caught too. EXPECT lets the test run on after a failure, so the variables are still unset
  // below and do not reach later tests in this process.
  for (const std::string& entry : ManagedEnvironment(std::nullopt, "/var/pi")) {
    EXPECT_EQ(entry.find("internal-token-that-must-stay"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("postgres://"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("storage-secret"), std::string::npos) << entry;
  }
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  ::unsetenv("QUORVEL_POSTGRES_DSN");
  ::unsetenv("QUORVEL_ASSET_SECRET_ACCESS_KEY");
}

// The variables to drop are not chosen by the QUORVEL_PI_ prefix alone: the policy and auth action
// entries go, but the observation token stays. The inherited PI_CODING_AGENT_DIR is removed rather
// than overridden, so the name appears once, with the value passed as the argument. Kept entries
// come first, then pi's home and the switches.
TEST(ConfigTest, ManagedEnvironmentReplacesPiAndEngineVariables) {
  EXPECT_THAT(
      ManagedEnvironment(
          std::vector<std::string>{"PI_CODING_AGENT_DIR=/elsewhere", "CODEX_HOME=/c", "PATH=/bin",
                                   "QUORVEL_PI_POLICY={}", "QUORVEL_PI_AUTH_ACTION=x",
                                   "QUORVEL_PI_OBSERVATION_TOKEN=t"},
          "/var/pi"),
      ElementsAre("PATH=/bin", "QUORVEL_PI_OBSERVATION_TOKEN=t", "PI_CODING_AGENT_DIR=/var/pi",
                  "PI_SKIP_VERSION_CHECK=1", "PI_TELEMETRY=0", "PI_OFFLINE=1"));
}

TEST(ConfigTest, MCPServersAreCheckedInOrder) {
  // Sets only name and url; every other field keeps its default, so a case built with it differs
  // in those two alone.
  auto http = [](std::string name, std::string url) {
    MCPServer s;
    s.name = std::move(name);
    s.url = std::move(url);
    return s;
  };
  MCPServer stdio;
  stdio.name = "local";
  stdio.command = "/usr/bin/server";
  stdio.cwd = "/tmp";
  MCPServer interactive = http("business", "http://127.0.0.1:1/mcp");
  interactive.required = true;
  interactive.user_interaction_tools = {"confirm_write"};
  // The accepted list covers the three permitted shapes: an HTTPS server, a command with an
  // absolute program and no url, and a required server with interaction tools.
  PLUVO_ASSERT_OK(ValidateMCP({http("docs", "https://127.0.0.1/mcp"), stdio, interactive}));

  struct Case {
    std::string name;
    std::vector<MCPServer> servers;
    std::string want;
  };
  // Each of the following copies starts from an accepted server and changes it just enough to
  // reach one check. For example, bad_tool stays required, so it passes the rule that untrusted
  // breaks and fails on the tool name "a b".
  MCPServer both = stdio;
  both.url = "http://127.0.0.1/mcp";
  MCPServer relative_command = stdio;
  relative_command.command = "server";
  MCPServer off_required = http("a", "http://h/");
  off_required.disabled = off_required.required = true;
  MCPServer untrusted = interactive;
  untrusted.required = false;
  MCPServer bad_tool = interactive;
  bad_tool.user_interaction_tools = {"a b"};
  // Names are compared with dash and underscore treated alike, so "my-docs" and "my_docs" collide
  // although each is a valid name. A server both disabled and required gets the same message as a
  // duplicate.
  const std::vector<Case> cases = {
      {"bad name", {http("a.b", "http://h/")}, "invalid managed MCP server"},
      {"dash and underscore",
       {http("my-docs", "http://h/"), http("my_docs", "http://h/")},
       "invalid duplicate/disabled MCP server"},
      {"disabled and required", {off_required}, "invalid duplicate/disabled MCP server"},
      {"interaction tools off a required server",
       {untrusted},
       "interaction tools require a trusted business MCP server"},
      {"bad interaction tool", {bad_tool}, "invalid managed MCP interaction tool"},
      {"command and url", {both}, "invalid managed stdio MCP command"},
      {"relative command", {relative_command}, "invalid managed stdio MCP command"},
      {"user information", {http("a", "http://u:p@h/")}, "invalid managed HTTP MCP URL"},
      {"fragment", {http("a", "http://h/#x")}, "invalid managed HTTP MCP URL"},
      {"scheme", {http("a", "ftp://h/")}, "invalid managed HTTP MCP URL"},
      {"no host", {http("a", "/mcp")}, "invalid managed HTTP MCP URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateMCP(c.servers).Message(), c.want);
  }
}

TEST(ConfigTest, DynamicMCPValuesAndThePrivateConfiguration) {
  testsupport::TempDir dir;
  MCPServer server;
  server.name = "docs";
  server.url = "http://127.0.0.1/mcp";
  // The blanks before "!" matter: a command is recognised after leading blanks, not only at the
  // first character.
  server.env = {{"TOKEN", "  !security find-generic-password"}};
  EXPECT_EQ(ValidateMCPDynamicValues(dir.path(), {server}).Message(),
            "MCP credential commands are not supported by the managed runtime");
  // A disabled server's values are not examined, so the same entry now passes. No mcp.json has
  // been written yet either, so a missing private file counts as no error.
  server.disabled = true;
  PLUVO_EXPECT_OK(ValidateMCPDynamicValues(dir.path(), {server}));

  MCPServer refs;
  refs.name = "refs";
  // A variable name may not begin with a digit. This server has neither url nor command, which
  // this function leaves unreported; that belongs to ValidateMCP.
  refs.env_http_headers = {{"X-Key", "1KEY"}};
  EXPECT_EQ(ValidateMCPDynamicValues(dir.path(), {refs}).Message(),
            "managed MCP header environment reference is invalid");
  // "_KEY1" is a valid name, so the header check now passes and the error has to come from the
  // bearer variable, whose dash is refused.
  refs.env_http_headers = {{"X-Key", "_KEY1"}};
  refs.bearer_token_env_var = "BAD-NAME";
  EXPECT_EQ(ValidateMCPDynamicValues(dir.path(), {refs}).Message(),
            "managed MCP bearer environment reference is invalid");

  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // The limit is inclusive: "{}" plus 1,048,574 blanks makes exactly 1,048,576 bytes and is
  // accepted, while one byte more is refused for its size. An entry with "enabled" set to false is
  // skipped, as a disabled server is.
  const std::vector<Case> cases = {
      {"one byte over the limit", std::string(kMaxPrivateMCPConfigBytes + 1, ' '),
       "private MCP configuration could not be read within its size limit"},
      {"at the limit", "{}" + std::string(kMaxPrivateMCPConfigBytes - 2, ' '), ""},
      {"not JSON", "{", "private MCP configuration could not be parsed; original preserved"},
      {"command in a header", R"({"mcpServers":{"a":{"headers":{"X":" !cmd"}}}})",
       "private MCP credential commands are not supported; original configuration preserved"},
      {"command in a client secret", R"({"mcpServers":{"a":{"oauth":{"clientSecret":"!c"}}}})",
       "private MCP credential commands are not supported; original configuration preserved"},
      {"command in a disabled entry", R"({"mcpServers":{"a":{"enabled":false,"env":{"X":"!c"}}}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(dir.Join("mcp.json"), std::ios::binary) << c.content; }
    // The server list is empty, so an error can only come from the file. The stream above is a
    // temporary that closes at the end of its statement, so the whole content is on disk before
    // this reads it.
    EXPECT_EQ(ValidateMCPDynamicValues(dir.path(), {}).Message(), c.want);
    std::ifstream back(dir.Join("mcp.json"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), c.content)
        << "the private file is never rewritten";
  }
}

TEST(ConfigTest, AttachmentsResolveIntoImagesTextAndFiles) {
  testsupport::TempDir dir;
  // The PNG signature is 8 bytes, so the filler brings the file to exactly kMaxImageBytes;
  // over.png adds a single byte.
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(kMaxImageBytes - 8, 'x');
  { std::ofstream(dir.Join("at-limit.png"), std::ios::binary) << png; }
  { std::ofstream(dir.Join("over.png"), std::ios::binary) << png << 'x'; }
  { std::ofstream(dir.Join("small"), std::ios::binary) << "\xFF\xD8\xFFjpeg"; }
  { std::ofstream(dir.Join("text.bin"), std::ios::binary) << "plain words"; }
  std::vector<std::string> released;
  auto resolver = std::make_shared<AttachmentResolverFunc>(
      [&](const Context&, const agent::Attachment& a) -> Result<ResolvedAttachment> {
        ResolvedAttachment r;
        // The id is copied into the closure because the attachment is only a reference here and
        // the release runs after the resolver has returned. The release is set before the kind is
        // chosen, so even a result that is later refused carries one.
        r.release = [&released, id = a.id](const Context&) {
          released.push_back(id);
          return Error();
        };
        if (a.id == "notes") {
          r.kind = "text";
          r.text = a.name;
        } else if (a.id == "doc") {
          r.kind = "file";
          r.path = dir.Join("text.bin");
        } else if (a.id == "url") {
          r.kind = "imageURL";
          r.url = "https://example.com/a.png";
        } else {
          // No media type is given, so it has to be found from the file's first bytes. The file
          // called "small" has no extension to go by.
          r.kind = "localImage";
          r.path = dir.Join(a.name);
        }
        return r;
      });
  auto attachment = [](std::string id, std::string name) {
    agent::Attachment a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
  };

  PreparedAttachments ok;
  PLUVO_ASSERT_OK(PrepareAttachments(
      Context::Background(), resolver.get(),
      {attachment("big", "at-limit.png"), attachment("notes", "one"), attachment("doc", ""),
       attachment("jpg", "small"), attachment("notes", "two")},
      &ok));
  ASSERT_EQ(ok.images.size(), 2u);
  EXPECT_EQ(ok.images[0].mime_type, "image/png");
  // Base64 turns each 3 bytes into 4 characters, rounding up: 50,331,648 bytes make 16,777,216
  // groups and so 67,108,864 characters, with no padding.
  EXPECT_EQ(ok.images[0].data.size(), 4 * ((kMaxImageBytes + 2) / 3));
  EXPECT_EQ(ok.images[1].mime_type, "image/jpeg");
  // The seven bytes of the file encode as three groups: FF D8 FF gives "/9j/", "jpe" gives "anBl",
  // and the single "g" left over gives "Zw==".
  EXPECT_EQ(ok.images[1].data, "/9j/anBlZw==");
  // The two notes are joined in order although a file and an image were resolved between them.
  EXPECT_EQ(ok.text, "one\n\ntwo");
  EXPECT_THAT(ok.file_paths, ElementsAre(dir.Join("text.bin")));
  ok.Release(Context::Background());
  // The exact reverse of the order of resolution, with "notes" listed twice because it was
  // resolved twice.
  EXPECT_THAT(released, ElementsAre("notes", "jpg", "doc", "notes", "big"));

  struct Case {
    std::string name;
    std::vector<agent::Attachment> attachments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"over the limit", {attachment("big", "over.png")}, "image exceeds Pi RPC transport limit"},
      {"not an image", {attachment("plain", "text.bin")}, "unsupported Pi attachment"},
      {"an image address",
       {attachment("jpg", "small"), attachment("url", "")},
       "unsupported Pi attachment: image URLs must be materialized by the authorized resolver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    released.clear();
    PreparedAttachments out;
    EXPECT_EQ(
        PrepareAttachments(Context::Background(), resolver.get(), c.attachments, &out).Message(),
        c.want);
    out.Release(Context::Background());
    // The attachment that caused the failure counts too: in the last case both "jpg" and the
    // refused "url" are released. A caller therefore has to call Release after a failure as well
    // as after success.
    EXPECT_EQ(released.size(), c.attachments.size()) << "what was resolved is released";
  }
  // A null resolver is a permitted argument and makes any attachment fail with the plain sentinel.
  PreparedAttachments none;
  EXPECT_EQ(
      PrepareAttachments(Context::Background(), nullptr, {attachment("a", "b")}, &none).Message(),
      "unsupported Pi attachment");
}

TEST(ConfigTest, StartupPhasesReportToTheObserverOnce) {
  // Without an observer in the context the returned function can still be called, so callers need
  // no test for it.
  BeginStartupPhase(Context::Background(), "unobserved")(Error());  // costs nothing

  std::vector<StartupTiming> seen;
  Context ctx = WithStartupObserver(Context::Background(),
                                    [&](const StartupTiming& t) { seen.push_back(t); });
  auto end = BeginStartupPhase(ctx, "process_spawn");
  end(Error("spawn failed"));
  // The second call must add no report, even though it brings a different outcome; the phase stays
  // "failed".
  end(Error());
  // The derived context still carries the observer, which is how the second phase comes to be
  // reported.
  auto [cancelled, cancel] = WithCancel(ctx);
  auto end2 = BeginStartupPhase(cancelled, "prompt_submit");
  cancel();
  // The state follows from the error passed in: a cancelled context's error gives "cancelled",
  // where an ordinary error gave "failed" above.
  end2(cancelled.Err());
  // Two phases with a start and an end each make four reports. ASSERT stops the test here on any
  // other count, since the lines below index into the vector.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].phase, "process_spawn");
  EXPECT_EQ(seen[0].state, "running");
  EXPECT_EQ(seen[0].duration.count(), 0);
  EXPECT_EQ(seen[1].state, "failed");
  // Both reports of a phase carry the same start time; only the duration and state differ at the
  // end.
  EXPECT_EQ(seen[1].started_at, seen[0].started_at);
  EXPECT_EQ(seen[3].phase, "prompt_submit");
  EXPECT_EQ(seen[3].state, "cancelled");
}

}  // namespace
}  // namespace pluvo::agentpi
