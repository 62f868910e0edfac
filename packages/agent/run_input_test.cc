/*
 * Checks the answers a sender gets back for an input: the first confirmation stands, closing the
 * mailbox answers what is still open, and an ended context ends the engine's wait. The tests play
 * sender and engine in turn on one thread, so a blocking call is made only when something is
 * already there to end it.
 */
#include "packages/agent/run_input.h"

#include <gtest/gtest.h>

#include "packages/agent/errors.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

TEST(AgentRunInputDelivery, OnlyTheFirstConfirmationCounts) {
  RunInputDelivery delivery(RunInput{.id = "in-1", .text = "t"});
  EXPECT_TRUE(delivery.Begin());
  delivery.Confirm(false, Error("send failed"));
  delivery.Confirm(true, Error());
  EXPECT_FALSE(delivery.Begin());
  auto [result, err] = delivery.Outcome();
  EXPECT_EQ(result, (RunInputResult{.attempted = true, .accepted = false}));
  EXPECT_EQ(err.Message(), "send failed");
  // Returns at once, because the delivery is finished before the wait begins.
  EXPECT_TRUE(delivery.Wait(Context::Background()));
}

TEST(AgentRunInputMailbox, CloseAnswersOutstandingDeliveriesOnly) {
  internal::RunInputMailbox mailbox;
  struct Case {
    std::string id;
    bool begin;    // the engine claimed it
    bool confirm;  // and confirmed it as accepted before the close
    RunInputResult result;
    bool terminal;
  };
  // The unclaimed case comes last because it stays in the one-place queue, where a further Submit
  // gets ErrActiveRun.
  const Case cases[] = {
      {"confirmed", true, true, {true, true}, false},
      {"claimed", true, false, {true, false}, true},
      {"queued", false, false, {false, false}, true},
  };
  std::vector<std::shared_ptr<RunInputDelivery>> deliveries;
  for (const Case& c : cases) {
    Result<std::shared_ptr<RunInputDelivery>> d = mailbox.Submit(RunInput{.id = c.id});
    ASSERT_TRUE(d.ok()) << d.error().Message();
    if (c.id != "queued") {
      // The engine takes it off the queue, which holds one.
      ASSERT_EQ(mailbox.Receive(Context::Background()).value(), *d);
    }
    if (c.begin) {
      EXPECT_TRUE((*d)->Begin());
    }
    if (c.confirm) (*d)->Confirm(true, Error());
    deliveries.push_back(*d);
  }
  EXPECT_TRUE(mailbox.Submit(RunInput{.id = "more"}).error().SameAs(ErrActiveRun()));
  // The known id is noticed before the full queue, so this gets ErrAlreadyExists although "queued"
  // is still waiting.
  EXPECT_TRUE(mailbox.Submit(RunInput{.id = "claimed"}).error().SameAs(ErrAlreadyExists()));
  mailbox.Close();
  for (size_t i = 0; i < deliveries.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    auto [result, err] = deliveries[i]->Outcome();
    EXPECT_EQ(result, cases[i].result);
    EXPECT_EQ(err.SameAs(ErrRunTerminal()), cases[i].terminal) << err.Message();
  }
  EXPECT_TRUE(mailbox.Submit(RunInput{.id = "late"}).error().SameAs(ErrRunTerminal()));
}

TEST(AgentRunInputMailbox, ReceiveEndsWithItsContext) {
  internal::RunInputMailbox mailbox;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Receive is called, so the empty queue yields the context's error instead of
  // blocking.
  cancel();
  EXPECT_TRUE(Is(mailbox.Receive(ctx).error(), ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::agent
