/*
 * Checks that account values follow a context into its children and into another thread, that the
 * run and execution bindings do not disturb each other, and that library scope ids are stable.
 * Everything runs on contexts built from the background one, so no server or middleware is needed.
 * The library cases compare against fixed digests, so a change to the hashed text or to the cut
 * shows up here.
 */
#include "services/server/internal/domain/account.h"

#include <gtest/gtest.h>

#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/account_library.h"

namespace pluvo::domain {
namespace {

TEST(AccountTest, AccountTravelsWithTheContextAndItsChildren) {
  const Context background = Context::Background();
  EXPECT_EQ(AccountID(background), "");
  Context ctx = WithAccount(background, "acct-1");
  EXPECT_EQ(AccountID(ctx), "acct-1");
  EXPECT_EQ(AccountID(background), "");  // the parent is unchanged

  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(AccountID(child), "acct-1");
  // The nearest binding wins: "acct-2" shadows the "acct-1" that child inherits.
  EXPECT_EQ(AccountID(WithAccount(child, "acct-2")), "acct-2");
  cancel();

  std::string seen;
  // The context is captured by copy and seen by reference; join() finishes the write before seen
  // is read below.
  std::thread([&, c = ctx] { seen = AccountID(c); }).join();
  EXPECT_EQ(seen, "acct-1");
}

TEST(AccountTest, RunAndExecutionBindingsAreSeparate) {
  Context ctx = Context::Background();
  EXPECT_FALSE(AccountAgentRunFrom(ctx).has_value());
  EXPECT_FALSE(AccountGenerationExecutionFrom(ctx).has_value());

  ctx = WithAccountAgentRun(ctx, {"s-1", "r-1"});
  // Written on top of the run binding, so the checks below also prove that the second write keeps
  // the first.
  ctx = WithAccountGenerationExecution(ctx, {"t-1", "e-1", "p-1"});
  auto run = AccountAgentRunFrom(ctx);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->session_id, "s-1");
  EXPECT_EQ(run->run_id, "r-1");
  auto exec = AccountGenerationExecutionFrom(ctx);
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->task_id, "t-1");
  EXPECT_EQ(exec->execution_id, "e-1");
  EXPECT_EQ(exec->project_id, "p-1");
  // Neither binding implies an account id, which has a key of its own.
  EXPECT_EQ(AccountID(ctx), "");
}

TEST(AccountLibraryTest, ScopesAreStablePerAccountAndSharePrefix) {
  // Digests checked with sha256sum: "workspace:default" and "alice".
  const std::string prefix = AccountLibraryPrefix("workspace", "default");
  EXPECT_EQ(prefix, "web-911e6bc44c96a604df20cecc82e46717-");
  const std::string a = AccountLibraryScopeID("workspace", "default", "alice");
  EXPECT_EQ(a, prefix + "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
  EXPECT_EQ(a.size(), 101u);
  EXPECT_EQ(a, AccountLibraryScopeID("workspace", "default", "alice"));

  const std::string b = AccountLibraryScopeID("workspace", "default", "bob");
  EXPECT_EQ(b.substr(0, prefix.size()), prefix);
  // Only the parts after the prefix are compared, as the shared prefix says nothing about the
  // account.
  EXPECT_NE(a.substr(prefix.size()), b.substr(prefix.size()));
  // The kind is hashed together with the id, so "default" under another kind gets another prefix.
  EXPECT_NE(AccountLibraryPrefix("project", "default"), prefix);
}

}  // namespace
}  // namespace pluvo::domain
