/*
 * Drives Client::Call against scripted plug-ins and checks the line protocol, its limits, the
 * child's environment and the way failures are reported. FakePlugin prints given lines or runs a
 * Python body, and leaves files such as request.json and answers.txt from which the tests read
 * what the child received. FullClient switches the artifact and project channels on, so that a
 * refusal in the table comes from the method or the count and not from a missing handler. The
 * later tests use a bare client and add just the part they examine.
 */
#include <signal.h>

#include <map>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/client.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;

// Joins n copies with newlines and drops the last one, so the script does not end in an empty
// line; n of zero gives an empty string.
std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

// The key lies under "gen/out/" and the kind is image, matching the storage that FullClient
// declares, so a single artifact is acceptable in itself.
std::string ArtifactLine(int id) {
  return R"({"protocol":1,"artifact":{"id":)" + std::to_string(id) + R"(,"key":"gen/out/a)" +
         std::to_string(id) + R"(.png","kind":"image","mimeType":"image/png"},"await":true})";
}

// Reports a binding for any account and project, so a "get" is answered at once and can be
// repeated up to the limit.
class FoundStore : public ProjectStore {
 public:
  Result<FoundProjectBinding> Get(const Context&, const std::string& account,
                                  const std::string& project) override {
    return FoundProjectBinding{.binding = {.account_key = account, .project_key = project},
                               .found = true};
  }
  Error Put(const Context&, const ProjectBinding&) override { return Error(); }
};

Client FullClient(const std::string& exe) {
  Client client{.executable = exe};
  client.artifacts = [](const Context&, const ArtifactInput& input) -> Result<Asset> {
    return Asset{.kind = input.kind, .url = "generation-artifact://x"};
  };
  client.artifact_storage = ArtifactStorage{
      .service = "generation-artifacts@1", .namespace_path = "gen/out/", .kinds = {"image"}};
  client.projects = std::make_shared<FoundStore>();
  client.project_locks = std::make_shared<ProjectLocks>();
  return client;
}

TEST(ProcessTest, RepliesAndHostCallLimits) {
  struct Case {
    std::string name;
    std::string method;
    std::string lines;
    // Compared as a prefix, because wrapping may add text after it, as the not-submitted case
    // does.
    std::string want_error;  // empty: success
    bool not_submitted = false;
    // Project operations need a declared project binding; without it the first "get" could fail
    // before the limit is reached.
    bool with_cli_projects = false;
  };
  const std::string done = R"({"protocol":1,"done":true})";
  const std::string project_get =
      R"({"protocol":1,"project":{"operation":"get","account":"a","project":"p"},"await":true})";
  const std::string receipt = R"({"protocol":1,"receipt":{"ID":"t1"},"await":true})";
  const std::string challenge =
      R"({"protocol":1,"challenge":{"VerificationURL":"https://x","UserCode":"C"}})";
  std::string artifacts;
  // One more than the 128 artifacts allowed, so the last line is the one refused.
  for (int i = 1; i <= 129; ++i) artifacts += ArtifactLine(i) + (i < 129 ? "\n" : "");
  // The "failure record" row has no done flag and still yields its own message, because an error
  // ends the call as soon as its line is decoded. The "cancel unsupported" row also sets
  // notSubmitted, yet expects no such mark, since the cancellation error is chosen first.
  const std::vector<Case> cases = {
      {"done", "check", done, ""},
      {"no done", "check", R"({"protocol":1})", "plugin did not complete request"},
      {"final chunk", "check", R"({"protocol":1,"done":true,"chunk":{"id":1}})",
       "plugin did not complete request"},
      {"protocol 2", "check", R"({"protocol":2,"done":true})", "invalid plugin response"},
      {"not json", "check", "hello", "invalid plugin response"},
      {"silent exit", "check", "", "plugin exited without a complete response"},
      {"unknown keys ignored", "check", R"({"protocol":1,"done":true,"later":[1]})", ""},
      {"error", "check", R"({"protocol":1,"error":"boom","done":true})",
       "模型插件执行失败 / Model plugin operation failed"},
      {"error not submitted", "check",
       R"({"protocol":1,"error":"boom","notSubmitted":true,"done":true})",
       "模型插件执行失败 / Model plugin operation failed", true},
      {"failure record", "check",
       R"({"protocol":1,"error":"x","failure":{"code":"c","message":"quota gone"}})", "quota gone"},
      {"cancel unsupported", "cancel",
       R"({"protocol":1,"error":"x","cancelUnsupported":true,"notSubmitted":true})",
       "remote cancellation is unsupported"},
      {"second receipt", "submit", receipt + "\n" + receipt, "unexpected receipt"},
      {"receipt during poll", "poll", receipt, "unexpected receipt"},
      {"ninth project", "submit", Repeat(project_get, 9), "unexpected project operation", false,
       true},
      {"project during generate", "generate", project_get, "unexpected project operation", false,
       true},
      {"129th artifact", "generate", artifacts, "unexpected artifact"},
      {"artifact during submit", "submit", ArtifactLine(1), "unexpected artifact"},
      {"33rd challenge", "auth.run", Repeat(challenge, 33), "unexpected login challenge"},
      {"challenge during auth.start", "auth.start", challenge, "unexpected login challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlugin fake({c.lines});
    Client client = FullClient(fake.executable());
    if (c.with_cli_projects) {
      client.cli = CLIHostServices{};
      client.cli->projects = CLIBinding{.service = "account-projects@1", .store_id = "s"};
    }
    int receipts = 0, challenges = 0;
    Request request{.method = c.method};
    // Set for each row, so a receipt during poll is refused because of the method and not because
    // nobody would take it.
    request.publish_receipt = [&](const TaskHandle&) {
      ++receipts;
      return Error();
    };
    request.publish_challenge = [&](const SetupLoginChallenge&) {
      ++challenges;
      return Error();
    };
    Result<Reply> reply = client.Call(Context::Background(), request);
    if (c.want_error.empty()) {
      PLUVO_EXPECT_OK(reply);
      continue;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().Message(), ::testing::StartsWith(c.want_error));
    EXPECT_EQ(Is(reply.error(), ErrNotSubmitted()), c.not_submitted);
    if (c.name == "second receipt") {
      // The first receipt was published and acknowledged; the second must leave no trace in either
      // place.
      EXPECT_EQ(receipts, 1);
      EXPECT_EQ(fake.File("answers.txt"), "{\"protocol\":1,\"saved\":true}\n");
    }
    if (c.name == "33rd challenge") {
      // Thirty-two challenges reach the callback, and the next one is refused before it is
      // published.
      EXPECT_EQ(challenges, 32);
    }
  }
}

TEST(ProcessTest, ARequestWithoutHostChannelsSeesEndOfInputAfterItsLine) {
  // The body reads its input to the end before it answers. If the host kept the input open, the
  // read would block and no reply would come.
  FakePlugin fake({}, R"py(
rest = sys.stdin.read()
print(json.dumps({"protocol": 1, "done": True, "catalog": {}, "note": len(rest)}))
)py");
  Client client{.executable = fake.executable()};
  PLUVO_ASSERT_OK(client.Call(Context::Background(), Request{.method = "catalog"}));
  std::string request = fake.File("request.json");
  // The call has no artifact, project or receipt channel, so the flags for them must be absent
  // from the line and not sent as false.
  EXPECT_THAT(request, ::testing::StartsWith(R"({"protocol":1,"method":"catalog","route":{)"));
  EXPECT_THAT(request, ::testing::Not(::testing::HasSubstr("IO")));
}

TEST(ProcessTest, HostLinesEscapeMarkupCharacters) {
  FakePlugin fake({R"({"protocol":1,"done":true})"});
  Client client{.executable = fake.executable()};
  Request request{.method = "validate"};
  request.input.prompt = "<b>&";
  PLUVO_ASSERT_OK(client.Call(Context::Background(), request));
  EXPECT_THAT(fake.File("request.json"), ::testing::HasSubstr(R"("Prompt":"\u003cb\u003e\u0026")"));
}

TEST(ProcessTest, ChildEnvironmentIsRebuiltFromNothing) {
  // The host offers more than a child should see. SECRET must never appear, HOME and EXTRA depend
  // on the profile, and PATH must come out as the fixed value instead of "/opt/bin".
  std::map<std::string, std::string> host = {{"HTTP_PROXY", "http://proxy:1"},
                                             {"no_proxy", "local"},
                                             {"HOME", "/home/u"},
                                             {"SECRET", "s"},
                                             {"EXTRA", "e"},
                                             {"PATH", "/opt/bin"}};
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = host.find(std::string(name));
    return it == host.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const std::string dump = R"py(
print(json.dumps({"protocol": 1, "done": True}))
open("env.txt", "w").write(";".join(k + "=" + v for k, v in sorted(os.environ.items())))
)py";
  {
    // Without a profile just the proxy variables are added to the two fixed entries.
    FakePlugin fake({}, dump);
    Client client{.executable = fake.executable(), .host_env = lookup};
    PLUVO_ASSERT_OK(client.Call(Context::Background(), Request{.method = "check"}));
    EXPECT_EQ(fake.File("env.txt"),
              "HTTP_PROXY=http://proxy:1;LANG=C.UTF-8;PATH=/usr/bin:/bin;"
              "no_proxy=local");
  }
  {
    FakePlugin fake({}, dump);
    Client client{.executable = fake.executable(), .host_env = lookup};
    client.cli = CLIHostServices{};
    // The service name admits HOME, and the profile's own list admits EXTRA. SECRET is still
    // missing because nothing names it.
    client.cli->profile = CLIProfile{.service = "user-cli-profile@1", .environment = {"EXTRA"}};
    PLUVO_ASSERT_OK(client.Call(Context::Background(), Request{.method = "check"}));
    EXPECT_EQ(fake.File("env.txt"),
              "EXTRA=e;HOME=/home/u;HTTP_PROXY=http://proxy:1;"
              "LANG=C.UTF-8;PATH=/usr/bin:/bin;no_proxy=local");
  }
}

TEST(ProcessTest, ConfigurationDefaultsFillEmptyValuesAndAnEmptyEnvironmentValueWins) {
  FakePlugin fake({R"({"protocol":1,"done":true})"});
  Client client{.executable = fake.executable()};
  // REGION_ENV is set but empty, which differs from unset: the lookup returns an empty string here
  // and no value for other names.
  client.host_env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "REGION_ENV") return std::string();
    return std::nullopt;
  };
  client.values = [](const Context&) -> Result<SetupValues> {
    return SetupValues{{"model", " "}, {"kept", "mine"}};
  };
  client.cli = CLIHostServices{};
  // The three entries cover the three outcomes. "model" is blank and takes " m1 " trimmed to "m1",
  // "region" has "eu" overruled by the empty variable, and "kept" already has a value, so its
  // default is ignored.
  client.cli->defaults = {{"model", {.key = "defaultModel"}},
                          {"region", {.key = "region", .environment = "REGION_ENV"}},
                          {"kept", {.key = "defaultModel"}}};
  client.configuration["defaultModel"] = *json::Parse(R"(" m1 ")");
  client.configuration["region"] = *json::Parse(R"("eu")");
  PLUVO_ASSERT_OK(client.Call(Context::Background(), Request{.method = "check"}));
  EXPECT_THAT(fake.File("request.json"),
              ::testing::HasSubstr(R"("values":{"kept":"mine","model":"m1","region":""})"));
}

TEST(ProcessTest, AFailingValuesSupplierIsNotSubmitted) {
  FakePlugin fake({R"({"protocol":1,"done":true})"});
  Client client{.executable = fake.executable()};
  // The supplier's message must not reach the caller; the expected text below is the fixed one
  // with the not-submitted prefix.
  client.values = [](const Context&) -> Result<SetupValues> {
    return Error("供应商配置暂不可用，已保留原数据");
  };
  Result<Reply> reply = client.Call(Context::Background(), Request{.method = "check"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(),
            "generation was not submitted: plugin configuration unavailable");
  EXPECT_TRUE(Is(reply.error(), ErrNotSubmitted()));
  EXPECT_EQ(fake.File("request.json"), "");  // never started
}

TEST(ProcessTest, CancellingASilentCallEndsTheWholeGroup) {
  // The plug-in starts a process of its own that ignores SIGTERM, and waits for its "up" line
  // before recording the pid. By then the signal is already ignored, so a polite request to stop
  // cannot end that process. It writes to its own pipe and not to the plug-in's output.
  FakePlugin fake({}, R"py(
import signal, subprocess, time
g = subprocess.Popen(["/usr/bin/python3", "-c",
    "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('up', flush=True)\ntime.sleep(60)"],
    stdout=subprocess.PIPE)
g.stdout.readline()
open("grandchild", "w").write(str(g.pid))
def term(*_):
    open("termed", "w").write("yes")
    sys.exit(0)
signal.signal(signal.SIGTERM, term)
time.sleep(60)
)py");
  Client client{.executable = fake.executable()};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits for the recorded pid before cancelling, so the call is cancelled while the grandchild is
  // running and there is a process to look for afterwards.
  std::thread canceller([&, cancel = cancel] {
    testsupport::Eventually([&] { return !fake.File("grandchild").empty(); });
    cancel();
  });
  Result<Reply> reply = client.Call(ctx, Request{.method = "check"});
  canceller.join();
  ASSERT_FALSE(reply.ok());
  // The plug-in gave no reply, so the read itself fails; the caller must still see the
  // cancellation and not a message about an incomplete response.
  EXPECT_TRUE(Is(reply.error(), ErrCanceled()));
  // The handler wrote this file, so the plug-in got SIGTERM and had time to act on it before the
  // end.
  EXPECT_EQ(fake.File("termed"), "yes");
  pid_t grandchild = std::stoi(fake.File("grandchild"));
  // Signal 0 sends nothing and just tests whether the process exists. A killed process stays
  // visible until it is reaped, so the test polls for up to three seconds.
  EXPECT_TRUE(
      testsupport::Eventually([&] { return ::kill(grandchild, 0) != 0; }, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
