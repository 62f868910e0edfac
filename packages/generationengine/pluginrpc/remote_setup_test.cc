/*
 * Drives RemoteSetup against a scripted fake plug-in and checks both directions: what each
 * operation sends and how it maps the reply. A scenario text maps method names to reply lines;
 * SetupFake stores it for the script, and the recorded requests are read back after the call.
 * RunOperation lets the table tests pick an operation by name and compare one plain Error. Later
 * tests run whole device and interactive sign-ins through RunSetupAuthentication.
 */
#include "packages/generationengine/pluginrpc/remote_setup.h"

#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers each call with the lines "scenario.json" lists for its method; every request is
// appended to "requests.txt". An auth.poll whose private state has "step" 1 gets the lines
// of "auth.poll.1" instead, so a sign-in can move on between calls.
constexpr char kSetupFakeScript[] = R"py(
open("requests.txt", "a").write(request)
req = json.loads(request)
scenario = json.load(open("scenario.json"))
method = req["method"]
if method == "auth.poll" and req.get("privateState", {}).get("step") == 1:
    method = "auth.poll.1"
for reply in scenario.get(method, []):
    print(json.dumps(reply, separators=(",", ":")), flush=True)
)py";

class SetupFake {
 public:
  // The script opens the scenario on each call, so it has to be in place before a client is used.
  // The stream is a temporary that closes at the end of its statement, which flushes the text to
  // disk in time.
  explicit SetupFake(const std::string& scenario) : fake_({}, kSetupFakeScript) {
    std::ofstream(fake_.Path("scenario.json")) << scenario;
  }
  // A client whose configured values must never reach the plug-in.
  Client MakeClient() const {
    Client client{.executable = fake_.executable()};
    client.values = [](const Context&) -> Result<SetupValues> {
      return SetupValues{{"apiKey", "configured"}};
    };
    return client;
  }
  // Holds one request, the latest, while Requests below returns the log that the script appends
  // to. Tests of a single call read the first; a sign-in of several calls needs the second to see
  // the earlier ones.
  std::string LastRequest() const { return fake_.File("request.json"); }
  std::string Requests() const { return fake_.File("requests.txt"); }

 private:
  FakePlugin fake_;
};

// The spaces around the value are deliberate: the request must contain " typed " unchanged, so
// trimming on the way to the plug-in would fail the test.
const SetupValues kTyped = {{"apiKey", " typed "}};

// Drops the value, so that operations with different result types can share the one return type of
// RunOperation.
template <typename T>
Error ErrorOf(const Result<T>& result) {
  return result.ok() ? Error() : result.error();
}

// Every operation of a device or interactive setup, by name.
Error RunOperation(const SetupCapability& setup, const std::string& op) {
  const Context ctx = Context::Background();
  // RemoteSetup fills in the authentication for every kind, so the optional can be dereferenced
  // here. The functions inside may still be empty: start and poll need a "device" setup, run an
  // "interactive" one.
  const SetupAuthentication& auth = *setup.authentication;
  if (op == "normalize") return ErrorOf(setup.normalize(kTyped));
  if (op == "inspect") return ErrorOf(setup.inspect(ctx, kTyped));
  if (op == "logout") return auth.logout(ctx, kTyped);
  if (op == "start") return ErrorOf(auth.start(ctx, kTyped, true));
  // Step 7 keeps the script on the plain "auth.poll" entry; step 1 would switch it to
  // "auth.poll.1".
  if (op == "poll") return ErrorOf(auth.poll(ctx, kTyped, json::Raw(R"({"step":7})")));
  if (op == "run")
    return auth.run(ctx, kTyped, true, [](const SetupLoginChallenge&) { return Error(); });
  // A mistyped name in a table becomes an error and fails its case instead of passing unnoticed.
  return Error("unknown operation " + op);
}

// Runs each operation once and looks at the request text. Only start, poll and run have a key of
// their own to check; for the others an empty want_key skips that step.
TEST(RemoteSetupTest, EachOperationIsOneCallWithTheCallersValuesAndItsKeys) {
  struct Case {
    std::string op;
    std::string authentication;
    std::string method;
    std::string want_key;  // besides method and values
  };
  const std::vector<Case> cases = {
      {"normalize", "device", "setup.normalize", ""},
      {"inspect", "device", "setup.inspect", ""},
      {"logout", "interactive", "auth.logout", ""},
      {"start", "device", "auth.start", R"("force":true)"},
      {"poll", "device", "auth.poll", R"("privateState":{"step":7})"},
      {"run", "interactive", "auth.run", R"("force":true)"},
  };
  // One reply serves all six operations: it holds the status that inspect requires and the login
  // that start and poll require, and the remaining operations ignore both.
  const std::string answer = R"({"protocol":1,"done":true,"setup":{"status":{"state":"ready"},)"
                             R"("login":{"Complete":true}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // For the first case this gives {"setup.normalize":[...]} with the answer as its only reply
    // line. Any other method would find no entry and get no reply.
    SetupFake fake(R"({")" + c.method + R"(":[)" + answer + "]}");
    SetupCapability setup = RemoteSetup(fake.MakeClient(), c.authentication, {});
    PLUVO_EXPECT_OK(RunOperation(setup, c.op));
    std::string request = fake.LastRequest();
    EXPECT_THAT(request, HasSubstr(R"("method":")" + c.method + "\""));
    EXPECT_THAT(request, HasSubstr(R"("values":{"apiKey":" typed "})"));
    // The client from MakeClient offers "configured" as its own value, so finding that word would
    // mean the configured values had replaced or joined the caller's.
    EXPECT_THAT(request, Not(HasSubstr("configured")));
    if (!c.want_key.empty()) {
      EXPECT_THAT(request, HasSubstr(c.want_key));
    }
  }
}

// Separates a reply with no setup record from one whose record is empty. An empty record is enough
// for normalize, logout and run, but inspect still needs a status, and start and poll still need a
// login.
TEST(RemoteSetupTest, MissingRecordsOfTheReplyAreReported) {
  struct Case {
    std::string op;
    std::string authentication;
    std::string method;
    std::string setup;       // the reply's setup record; empty: none
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"normalize", "device", "setup.normalize", "", "missing setup result"},
      {"normalize", "device", "setup.normalize", "{}", ""},
      {"inspect", "device", "setup.inspect", "", "missing setup result"},
      {"inspect", "device", "setup.inspect", "{}", "missing setup status"},
      {"logout", "device", "auth.logout", "", "missing setup result"},
      {"logout", "device", "auth.logout", "{}", ""},
      {"start", "device", "auth.start", "", "missing setup result"},
      {"start", "device", "auth.start", "{}", "missing login result"},
      {"poll", "device", "auth.poll", "{}", "missing login result"},
      {"run", "interactive", "auth.run", "", "missing setup result"},
      {"run", "interactive", "auth.run", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + (c.setup.empty() ? "without setup" : c.setup));
    // An empty setup text leaves the key out, giving {"protocol":1,"done":true}; the text "{}"
    // gives {"protocol":1,"done":true,"setup":{}}.
    std::string reply = R"({"protocol":1,"done":true)" +
                        (c.setup.empty() ? std::string() : R"(,"setup":)" + c.setup) + "}";
    SetupFake fake(R"({")" + c.method + R"(":[)" + reply + "]}");
    Error err = RunOperation(RemoteSetup(fake.MakeClient(), c.authentication, {}), c.op);
    if (c.want_error.empty()) {
      PLUVO_EXPECT_OK(err);
    } else {
      // Compared as a whole, so wrapping or prefixing these messages breaks the test.
      EXPECT_EQ(err.Message(), c.want_error);
    }
  }
}

// In the replies the account key sits beside the status and the private state beside the login.
// The test checks that inspect and start fold them into the returned structs.
TEST(RemoteSetupTest, RepliesCarryValuesAccountKeyAndPrivateState) {
  SetupFake fake(R"({
    "setup.normalize": [{"protocol":1,"done":true,"setup":{"values":{"apiKey":"clean"}}}],
    "setup.inspect": [{"protocol":1,"done":true,"setup":{"accountKey":"acct-9",
        "status":{"state":"ready","message":"ok","accountLabel":"Ann"}}}],
    "auth.start": [{"protocol":1,"done":true,"setup":{"privateState":{"step":1,"n":[2]},
        "login":{"VerificationURL":"https://example.com/device","UserCode":"AB-12"}}}]})");
  SetupCapability setup = RemoteSetup(fake.MakeClient(), "device", {});
  EXPECT_THAT(setup.normalize(kTyped), testsupport::IsOkAndHolds(SetupValues{{"apiKey", "clean"}}));
  Result<SetupStatus> status = setup.inspect(Context::Background(), kTyped);
  PLUVO_ASSERT_OK(status);
  EXPECT_EQ(status->state, "ready");
  EXPECT_EQ(status->message, "ok");
  EXPECT_EQ(status->account_label, "Ann");
  EXPECT_EQ(status->account_key, "acct-9");
  Result<SetupLogin> login = setup.authentication->start(Context::Background(), kTyped, false);
  PLUVO_ASSERT_OK(login);
  // The login in the reply has no "Complete" key, which must read as a sign-in still under way.
  EXPECT_FALSE(login->complete);
  EXPECT_EQ(login->verification_url, "https://example.com/device");
  EXPECT_EQ(login->user_code, "AB-12");
  // Compared as text: the state has to come back with its key order and nested array intact,
  // because the next poll sends it to the plug-in again.
  EXPECT_EQ(login->private_state.text(), R"({"step":1,"n":[2]})");
  // The start call above was the last one and passed false for fresh, in which case the key is
  // left out and not sent as false.
  EXPECT_THAT(fake.LastRequest(), Not(HasSubstr("force")));
}

// Building a setup makes no plug-in call, which is why an executable path that does not exist is
// good enough here. The test looks only at which functions are set.
TEST(RemoteSetupTest, TheAuthenticationKindChoosesTheSignInAndTheSetupFreezes) {
  struct Case {
    std::string authentication;
    bool start_and_poll;
    bool run;
  };
  const std::vector<Case> cases = {
      {"device", true, false}, {"interactive", false, true}, {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authentication);
    std::vector<SetupField> fields = {{.name = "region", .label = "Region", .kind = "text"}};
    SetupCapability setup =
        RemoteSetup(Client{.executable = "/nonexistent"}, c.authentication, fields);
    EXPECT_EQ(setup.label, "CLI");
    EXPECT_EQ(setup.fields, fields);
    ASSERT_TRUE(setup.authentication.has_value());
    EXPECT_TRUE(setup.authentication->logout);
    EXPECT_EQ(static_cast<bool>(setup.authentication->start), c.start_and_poll);
    EXPECT_EQ(static_cast<bool>(setup.authentication->poll), c.start_and_poll);
    EXPECT_EQ(static_cast<bool>(setup.authentication->run), c.run);
    // Freezing is checked just for the kinds that offer a sign-in; the empty kind has a logout and
    // nothing else.
    if (c.start_and_poll || c.run) {
      PLUVO_EXPECT_OK(FreezeSetup(setup));
    }
  }
}

// Start returns private state with step 1. The poll must send it back, which makes the script
// answer from "auth.poll.1", and that reply completes the sign-in. If the state were lost, the
// script would look up "auth.poll", which this scenario lacks.
TEST(RemoteSetupTest, DeviceSignInRunsFromStartToCompletion) {
  SetupFake fake(R"({
    "auth.start": [{"protocol":1,"done":true,"setup":{"privateState":{"step":1},
        "login":{"VerificationURL":"https://example.com/device","UserCode":"AB-12"}}}],
    "auth.poll.1": [{"protocol":1,"done":true,"setup":{"login":{"Complete":true}}}]})");
  SetupCapability setup = RemoteSetup(fake.MakeClient(), "device", {});
  std::vector<SetupLoginChallenge> shown;
  PLUVO_ASSERT_OK(RunSetupAuthentication(Context::Background(), setup.authentication, kTyped, true,
                                         std::chrono::milliseconds(1),
                                         [&](const SetupLoginChallenge& challenge) {
                                           shown.push_back(challenge);
                                           return Error();
                                         }));
  // Exactly one challenge is shown: the completing poll must not publish another.
  EXPECT_EQ(shown, (std::vector<SetupLoginChallenge>{{"https://example.com/device", "AB-12"}}));
  EXPECT_THAT(fake.Requests(), HasSubstr(R"("privateState":{"step":1})"));
  EXPECT_THAT(fake.LastRequest(), HasSubstr(R"("method":"auth.poll")"));
}

// The plug-in prints three lines in a single call: two challenges and then the final reply. The
// first block accepts both challenges, the second refuses them.
TEST(RemoteSetupTest, InteractiveSignInPublishesEachChallengeAndAFailingPublishEndsIt) {
  const std::string scenario = R"({"auth.run": [
      {"protocol":1,"challenge":{"VerificationURL":"https://example.com/a","UserCode":""}},
      {"protocol":1,"challenge":{"VerificationURL":"","UserCode":"CODE-2"}},
      {"protocol":1,"done":true,"setup":{}}]})";
  {
    SetupFake fake(scenario);
    SetupCapability setup = RemoteSetup(fake.MakeClient(), "interactive", {});
    std::vector<std::string> shown;
    PLUVO_ASSERT_OK(RunSetupAuthentication(Context::Background(), setup.authentication, kTyped,
                                           false, {}, [&](const SetupLoginChallenge& challenge) {
                                             // Each challenge fills only one of the two texts, so
                                             // joining them gives the address for the first and
                                             // "CODE-2" for the second, and the list proves the
                                             // order too.
                                             shown.push_back(challenge.verification_url +
                                                             challenge.user_code);
                                             return Error();
                                           }));
    EXPECT_EQ(shown, (std::vector<std::string>{"https://example.com/a", "CODE-2"}));
  }
  {
    SetupFake fake(scenario);
    SetupCapability setup = RemoteSetup(fake.MakeClient(), "interactive", {});
    // Called directly and not through RunSetupAuthentication, so the message checked below is what
    // the remote run itself returns.
    Error err = setup.authentication->run(
        Context::Background(), kTyped, false,
        [](const SetupLoginChallenge&) { return Error("window closed"); });
    EXPECT_EQ(err.Message(), "window closed");
  }
}

// The plug-in reports a failure and sends no setup record. The caller must see that failure, not
// "missing setup result", and the notSubmitted flag must survive as an error that Is can
// recognise.
TEST(RemoteSetupTest, APluginFailureIsTheOperationsError) {
  SetupFake fake(R"({"setup.inspect": [{"protocol":1,"error":"x","notSubmitted":true}]})");
  Result<SetupStatus> status =
      RemoteSetup(fake.MakeClient(), "device", {}).inspect(Context::Background(), kTyped);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().Message(),
              HasSubstr("模型插件执行失败 / Model plugin operation failed"));
  EXPECT_TRUE(Is(status.error(), ErrNotSubmitted()));
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
