/*
 * Tests for freezing a declaration, validating a challenge and running a sign-in. The factories at
 * the top build parts that pass the checks, so a case can break a single rule and tie the error
 * text to it. In the sign-in tests, lambdas play both the plug-in and the user interface and
 * record by reference what passes between them. That needs no locking, because the flow runs on
 * the test's own thread.
 */
#include "packages/generationengine/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::generationengine {
namespace {

using std::chrono::milliseconds;

// The authentication member stays absent, so a setup built here has no sign-in flow until a test
// adds one.
SetupCapability Capability(std::vector<SetupField> fields) {
  return SetupCapability{
      .label = "Vendor",
      .fields = std::move(fields),
      .normalize = [](const SetupValues& values) -> Result<SetupValues> { return values; },
      .inspect = [](const Context&, const SetupValues&) -> Result<SetupStatus> {
        return SetupStatus{.state = "ready"};
      }};
}

// Both arguments must differ between the secrets of one valid form. The shared label "Key" does no
// harm, because labels only have to be non-blank.
SetupField Secret(std::string name, std::string credential) {
  return {.name = std::move(name),
          .label = "Key",
          .kind = "secret",
          .credential_id = std::move(credential)};
}

// The tests that use this need only a run callback that is set; each of them ends before it would
// be called.
auto RunStub() {
  return [](const Context&, const SetupValues&, bool, PublishChallenge) { return Error(); };
}
auto StartStub() {
  return [](const Context&, const SetupValues&, bool) -> Result<SetupLogin> {
    return SetupLogin{.complete = true};
  };
}
// Completes on the first poll, so a flow using it waits exactly once between start and success.
auto PollStub() {
  return [](const Context&, const SetupValues&, const json::Raw&) -> Result<SetupLogin> {
    return SetupLogin{.complete = true};
  };
}

TEST(FreezeSetupTest, Refuses) {
  SetupField secret_with_default = Secret("key", "api");
  secret_with_default.default_value = "x";
  SetupCapability no_inspector = Capability({});
  no_inspector.inspect = nullptr;
  SetupCapability blank_label = Capability({});
  blank_label.label = "  ";
  SetupCapability run_and_poll = Capability({});
  // Either run alone or start with poll would pass; run together with poll is the conflict.
  run_and_poll.authentication = SetupAuthentication{.poll = PollStub(), .run = RunStub()};
  SetupCapability start_only = Capability({});
  start_only.authentication = SetupAuthentication{.start = StartStub()};
  struct Case {
    const char* name;
    SetupCapability setup;
    std::string error;
  };
  // The three secret cases share one message because a single condition covers a default, a blank
  // credential and a credential already taken. The credential " " counts as blank since it is
  // trimmed before the test. In "repeated name" the labels and kinds differ, which shows that the
  // name alone decides.
  const std::vector<Case> cases = {
      {"secret with a default", Capability({secret_with_default}),
       "secret field requires a unique credential binding and no default"},
      {"two secrets on one credential", Capability({Secret("a", "api"), Secret("b", "api")}),
       "secret field requires a unique credential binding and no default"},
      {"secret without credential", Capability({Secret("a", " ")}),
       "secret field requires a unique credential binding and no default"},
      {"text with a credential",
       Capability({{.name = "t", .label = "T", .kind = "text", .credential_id = "api"}}),
       "credential binding requires a secret field"},
      {"repeated name",
       Capability({{.name = "u", .label = "U", .kind = "url"},
                   {.name = "u", .label = "V", .kind = "path"}}),
       "invalid or duplicate provider setup field"},
      {"blank label", Capability({{.name = "u", .label = " ", .kind = "url"}}),
       "invalid or duplicate provider setup field"},
      {"unknown kind", Capability({{.name = "u", .label = "U", .kind = "number"}}),
       "unsupported provider setup field kind"},
      {"no inspector", no_inspector, "provider setup requires label, normalizer and inspector"},
      {"blank label of the setup", blank_label,
       "provider setup requires label, normalizer and inspector"},
      {"run with poll", run_and_poll, "provider login must choose run or start/poll"},
      {"start without poll", start_only, "provider login requires run or start and poll callbacks"},
  };
  for (const Case& c : cases) {
    // Several cases expect the same text, so the case name is what tells them apart in a failure.
    SCOPED_TRACE(c.name);
    Result<std::optional<SetupCapability>> out = FreezeSetup(c.setup);
    // Stops the test here if a declaration is accepted, because the next line reads the error of a
    // failed result.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

TEST(FreezeSetupTest, CopiesAValidDeclaration) {
  EXPECT_THAT(FreezeSetup(std::nullopt), testsupport::IsOkAndHolds(testing::Eq(std::nullopt)));
  // The two secrets pass because both their names and their credentials differ, and the url field
  // carries no credential.
  SetupCapability setup = Capability(
      {Secret("a", "api"), Secret("b", "other"), {.name = "u", .label = "U", .kind = "url"}});
  setup.authentication = SetupAuthentication{.run = RunStub()};
  Result<std::optional<SetupCapability>> frozen = FreezeSetup(setup);
  PLUVO_ASSERT_OK(frozen);
  // Changing the source after the freeze shows that the result owns its fields: a view of setup
  // would now report 0 instead of 3.
  setup.fields.clear();
  ASSERT_TRUE(frozen->has_value());
  EXPECT_EQ((*frozen)->fields.size(), 3u);
}

TEST(SetupLoginChallengeTest, Table) {
  struct Case {
    std::string url;
    std::string code;
    std::string error;
  };
  // An empty error string means the challenge is accepted. The validator compares the scheme with
  // lower-case "https", so the "HTTPS" row relies on ParseURL to lower the case.
  // "localhost.example.com" shows that a loopback name must match whole, not as a prefix. The long
  // URL has 20 + 4096 = 4116 bytes, over the limit of 4096, and gets the challenge message because
  // sizes are checked before parsing. The code of 129 bytes is one over its limit.
  const std::vector<Case> cases = {
      {"https://login.example.com/device", "", ""},
      {"https://login.example.com/device", "ABCD-1234", ""},
      {"HTTPS://login.example.com", "", ""},
      {"http://localhost:8080/cb", "", ""},
      {"http://127.0.0.1/cb", "", ""},
      {"http://[::1]:9000/cb", "", ""},
      {"", "ABCD", ""},
      {"http://example.com/device", "", "invalid login verification URL"},
      {"http://localhost.example.com/", "", "invalid login verification URL"},
      {"https://user:pw@example.com/", "", "invalid login verification URL"},
      {"https://example.com/device#frag", "", "invalid login verification URL"},
      {"https:///path", "", "invalid login verification URL"},
      {"/device", "", "invalid login verification URL"},
      {"ftp://example.com/", "", "invalid login verification URL"},
      {"", "", "invalid login challenge"},
      {"https://example.com/" + std::string(4096, 'a'), "", "invalid login challenge"},
      {"", std::string(129, 'c'), "invalid login challenge"},
  };
  for (const Case& c : cases) {
    // Cuts both texts short, so the 4116-byte URL does not fill the failure output.
    SCOPED_TRACE(c.url.substr(0, 60) + " / " + c.code.substr(0, 10));
    EXPECT_EQ(ValidateSetupLoginChallenge(c.url, c.code).Message(), c.error);
  }
}

TEST(RunSetupAuthenticationTest, RefusesBrokenCapabilities) {
  auto publish = [](const SetupLoginChallenge&) { return Error(); };
  const Context ctx;
  EXPECT_EQ(
      RunSetupAuthentication(ctx, std::nullopt, {}, false, milliseconds(1), publish).Message(),
      "login capability or publisher missing");
  // The capability is valid here; nullptr becomes an empty std::function, which tests as false and
  // is refused before the flow starts.
  EXPECT_EQ(RunSetupAuthentication(ctx, SetupAuthentication{.run = RunStub()}, {}, false,
                                   milliseconds(1), nullptr)
                .Message(),
            "login capability or publisher missing");
  // With a capability and a publisher both present, the call gets as far as the check on how the
  // callbacks are combined.
  EXPECT_EQ(RunSetupAuthentication(ctx, SetupAuthentication{.poll = PollStub(), .run = RunStub()},
                                   {}, false, milliseconds(1), publish)
                .Message(),
            "invalid login capability");
  EXPECT_EQ(RunSetupAuthentication(ctx, SetupAuthentication{.start = StartStub()}, {}, false,
                                   milliseconds(1), publish)
                .Message(),
            "invalid login capability");
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the error comes from the context check made ahead of the
  // plug-in; RunStub itself would have reported success.
  cancel();
  EXPECT_TRUE(Is(RunSetupAuthentication(cancelled, SetupAuthentication{.run = RunStub()}, {}, false,
                                        milliseconds(1), publish),
                 ErrCanceled()));
}

// Start returns a challenge with state n=0. The first poll receives n=0 and returns n=1 without a
// challenge; the second receives n=1 and completes. That makes one publish and two recorded
// states, although three steps ran.
TEST(RunSetupAuthenticationTest, StartAndPollPublishesEachChallenge) {
  std::vector<SetupLoginChallenge> published;
  std::vector<std::string> states;
  int polls = 0;
  SetupAuthentication auth{
      .start = [](const Context&, const SetupValues& values, bool fresh) -> Result<SetupLogin> {
        // These two checks show that the fresh flag and the form values reach start unchanged.
        EXPECT_TRUE(fresh);
        EXPECT_EQ(values.at("region"), "cn");
        return SetupLogin{.verification_url = "https://example.com/device",
                          .user_code = "AB-12",
                          .private_state = json::Raw(R"({"n":0})")};
      },
      .poll = [&](const Context&, const SetupValues&,
                  const json::Raw& state) -> Result<SetupLogin> {
        states.push_back(state.text());
        if (++polls == 2) return SetupLogin{.complete = true};
        return SetupLogin{.private_state = json::Raw(R"({"n":1})")};
      }};
  PLUVO_ASSERT_OK(RunSetupAuthentication(Context(), auth, {{"region", "cn"}}, true, milliseconds(1),
                                         [&](const SetupLoginChallenge& challenge) {
                                           published.push_back(challenge);
                                           return Error();
                                         }));
  EXPECT_EQ(published, (std::vector<SetupLoginChallenge>{{"https://example.com/device", "AB-12"}}));
  EXPECT_EQ(states, (std::vector<std::string>{R"({"n":0})", R"({"n":1})"}));
}

TEST(RunSetupAuthenticationTest, StartAndPollFailures) {
  auto publish_ok = [](const SetupLoginChallenge&) { return Error(); };
  bool published = false;
  // The step is unfinished and its private_state is left empty, which the loop refuses, so
  // PollStub is not reached.
  auto no_state = SetupAuthentication{
      .start = [](const Context&, const SetupValues&, bool) -> Result<SetupLogin> {
        return SetupLogin{.verification_url = "https://example.com"};
      },
      .poll = PollStub()};
  EXPECT_EQ(RunSetupAuthentication(Context(), no_state, {}, false, milliseconds(1),
                                   [&](const SetupLoginChallenge&) {
                                     published = true;
                                     return Error();
                                   })
                .Message(),
            "invalid private login state");
  // The state is checked before the challenge goes out, so the user is not shown a sign-in that
  // could not be continued.
  EXPECT_FALSE(published);

  auto bad_url = no_state;
  bad_url.start = [](const Context&, const SetupValues&, bool) -> Result<SetupLogin> {
    // The state "{}" is valid, which leaves plain http to a host that is not loopback as the
    // reason for the refusal.
    return SetupLogin{.verification_url = "http://example.com", .private_state = json::Raw("{}")};
  };
  EXPECT_EQ(
      RunSetupAuthentication(Context(), bad_url, {}, false, milliseconds(1), publish_ok).Message(),
      "invalid login verification URL");

  // Keeps the PollStub copied from no_state: the flow publishes the code "X", waits once and
  // completes on its first poll.
  auto good = bad_url;
  good.start = [](const Context&, const SetupValues&, bool) -> Result<SetupLogin> {
    return SetupLogin{.user_code = "X", .private_state = json::Raw("{}")};
  };
  // An error from the publisher ends the sign-in and comes back with its own message.
  EXPECT_EQ(RunSetupAuthentication(Context(), good, {}, false, milliseconds(1),
                                   [](const SetupLoginChallenge&) { return Error("ui gone"); })
                .Message(),
            "ui gone");

  // A poll interval of 0 waits the default second between polls.
  auto started = std::chrono::steady_clock::now();
  PLUVO_ASSERT_OK(RunSetupAuthentication(Context(), good, {}, false, milliseconds(0), publish_ok));
  // Only a lower bound is checked, since a busy machine may take longer. The single wait makes
  // this test last at least a second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // Cancellation during the wait wins over the plug-in.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The publisher cancels just before the wait begins. With an interval of one hour, a wait that
  // ignored the context would leave the test hanging rather than failing.
  Error result = RunSetupAuthentication(ctx, good, {}, false, std::chrono::hours(1),
                                        [&](const SetupLoginChallenge&) {
                                          cancel();
                                          return Error();
                                        });
  EXPECT_TRUE(Is(result, ErrCanceled())) << result.Message();
}

TEST(RunSetupAuthenticationTest, RunPublishesUntilItReturns) {
  // Declared outside the plug-in's lambda so that the callback can be tried again after the
  // sign-in has returned.
  PublishChallenge kept;
  std::vector<SetupLoginChallenge> published;
  SetupAuthentication auth{
      .run = [&](const Context&, const SetupValues&, bool, PublishChallenge publish) {
        // Copying the callback also copies its shared pointer to the guard, so the guard outlives
        // RunSetupAuthentication and the late call is well defined.
        kept = publish;
        PLUVO_TRY(publish({.user_code = "CODE"}));
        // A refused challenge is only an error handed to the plug-in: it does not reach the
        // publisher and does not end the sign-in, so run can still return success.
        EXPECT_EQ(publish({.verification_url = "http://evil.example"}).Message(),
                  "invalid login verification URL");
        return Error();
      }};
  PLUVO_ASSERT_OK(RunSetupAuthentication(Context(), auth, {}, false, milliseconds(1),
                                         [&](const SetupLoginChallenge& challenge) {
                                           published.push_back(challenge);
                                           return Error();
                                         }));
  EXPECT_EQ(published, (std::vector<SetupLoginChallenge>{{"", "CODE"}}));
  // Calling an empty std::function would throw, so the test stops here if run never stored the
  // callback.
  ASSERT_TRUE(kept);
  // The code "LATE" would pass validation; it is refused because the guard tests finished_ first.
  // The count stays at 1, from "CODE".
  EXPECT_EQ(kept({.user_code = "LATE"}).Message(), "login operation has finished");
  EXPECT_EQ(published.size(), 1u);
}

TEST(RunSetupAuthenticationTest, RunErrorAndCancellation) {
  SetupAuthentication failing{.run = [](const Context&, const SetupValues&, bool,
                                        PublishChallenge) { return Error("sign-in refused"); }};
  auto publish = [](const SetupLoginChallenge&) { return Error(); };
  // The context is still live, so the plug-in's own error is returned unchanged.
  EXPECT_EQ(
      RunSetupAuthentication(Context(), failing, {}, false, milliseconds(1), publish).Message(),
      "sign-in refused");
  auto [ctx, cancel] = WithCancel(Context::Background());
  SetupAuthentication cancelled{
      .run = [&cancel = cancel](const Context&, const SetupValues&, bool, PublishChallenge) {
        cancel();
        return Error();  // the plug-in claims success, but the context ended
      }};
  // The context is live on entry, so run really is called; the context check after it then
  // replaces the reported success.
  EXPECT_TRUE(Is(RunSetupAuthentication(ctx, cancelled, {}, false, milliseconds(1), publish),
                 ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::generationengine
