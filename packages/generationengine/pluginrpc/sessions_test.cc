/*
 * Runs session search and creation against fake plug-ins with fixed replies, and checks that a
 * client without a session binding is refused before the plug-in gets a request.
 */
#include "packages/generationengine/pluginrpc/sessions.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;

// Fills in the session binding that both operations need; the refusal test builds its client by
// hand to leave it out.
Client SessionClient(const FakePlugin& fake) {
  Client client{.executable = fake.executable()};
  client.cli = CLIHostServices{};
  client.cli->sessions = CLIBinding{.service = "account-project-sessions@1", .store_id = "s"};
  return client;
}

TEST(SessionsTest, SearchAndCreate) {
  FakePlugin found({R"({"protocol":1,"done":true,"found":true,"session":{"ID":"7","Name":"n"}})"});
  Result<FoundSession> hit = SearchExact(SessionClient(found), Context::Background(), "n");
  PLUVO_ASSERT_OK(hit);
  EXPECT_TRUE(hit->found);
  EXPECT_EQ(hit->session.id, "7");
  EXPECT_THAT(found.File("request.json"), ::testing::HasSubstr(R"("sessionName":"n")"));

  // The reply says found is false and has no session, so the caller gets an error and no
  // FoundSession to inspect.
  FakePlugin nothing({R"({"protocol":1,"done":true,"found":false})"});
  Result<FoundSession> miss = SearchExact(SessionClient(nothing), Context::Background(), "n");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "missing session result");

  FakePlugin created({R"({"protocol":1,"done":true,"session":{"ID":"8","Name":"n"}})"});
  EXPECT_EQ(CreateSession(SessionClient(created), Context::Background(), "n")->id, "8");
}

TEST(SessionsTest, WithoutTheSessionBindingNothingStarts) {
  FakePlugin fake({R"({"protocol":1,"done":true,"session":{"ID":"8"}})"});
  Result<ProviderSession> session =
      CreateSession(Client{.executable = fake.executable()}, Context::Background(), "n");
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().Message(), "generation was not submitted: session service unavailable");
  // The empty text shows that no request was recorded, so the refusal came before any exchange.
  EXPECT_EQ(fake.File("request.json"), "");
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
