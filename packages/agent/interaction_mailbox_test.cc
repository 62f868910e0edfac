/*
 * Drives InteractionMailbox from both sides: as the resolver that begins and delivers answers, and
 * as the engine that receives them and acknowledges the confirmed ones. The first two tests run on
 * one thread and pin the queue limit and the refusals of the waiting and resolving states. The
 * others put a blocking call on a second thread, let the main thread play the other side, and join
 * before reading the result. Contexts are cancelled in two places to end a wait early.
 */
#include "packages/agent/interaction_mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "packages/agent/errors.h"
#include "packages/agent/testing/fixtures.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent::internal {
namespace {

// Passes Register as it stands, with a title and two distinct actions, so a refusal in these tests
// comes from the mailbox's state and not from the request's content.
InteractionRequest Ask(std::string id, bool confirm = false) {
  return InteractionRequest{.id = InteractionID(std::move(id)),
                            .kind = "approval",
                            .title = "Write the file?",
                            .actions = {{.id = "yes", .label = "Yes"}, {.id = "no", .label = "No"}},
                            .confirm_delivery = confirm};
}

// The default "yes" is one of the action ids that Ask offers.
InteractionResponse Answer(std::string id, std::string action = "yes") {
  return InteractionResponse{.interaction_id = InteractionID(std::move(id)),
                             .action_id = std::move(action)};
}

// Registers and begins resolving id, as a resolver does before delivering.
void Resolving(InteractionMailbox& box, const std::string& id, bool confirm = false) {
  // Register has to come first, as BeginResolve reports an unknown id as not found. The
  // interaction is left resolving, the state in which Deliver takes an answer.
  PLUVO_ASSERT_OK(box.Register(Ask(id, confirm)));
  PLUVO_ASSERT_OK(box.BeginResolve(InteractionID(id)));
}

TEST(AgentInteractionMailbox, QueueHoldsSixteenAnswersAndRefusesTheSeventeenth) {
  InteractionMailbox box;
  Context ctx;
  // Nothing is received while this loop runs, so the sixteen answers pile up to the capacity. Each
  // one uses its own id.
  for (int i = 0; i < 16; ++i) {
    const std::string id = "ask-" + std::to_string(i);
    Resolving(box, id);
    PLUVO_ASSERT_OK(box.Deliver(ctx, Answer(id)));
  }
  Resolving(box, "ask-16");
  Error full = box.Deliver(ctx, Answer("ask-16"));
  EXPECT_EQ(full.Message(), "invalid agent interaction: interaction response queue is full");
  // The refused interaction is still resolving; the queued ones are forgotten.
  EXPECT_EQ(box.BeginResolve(InteractionID("ask-16")).Message(),
            "invalid agent interaction: interaction ask-16 is already resolving");
  // A successful Deliver forgets its interaction at once, before the engine has read the answer,
  // so ask-0 is unknown by now rather than resolving.
  EXPECT_TRUE(Is(box.BeginResolve(InteractionID("ask-0")), ErrNotFound()));

  // Answers come out in the order they went in, ask-0 first. The delivery handle is empty because
  // plain Deliver waits for no acknowledgement.
  for (int i = 0; i < 16; ++i) {
    Result<InteractionResponse> got = box.Receive(ctx);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->interaction_id.String(), "ask-" + std::to_string(i));
    EXPECT_TRUE(got->delivery.empty());
  }
  // Needs no second BeginResolve: the refusal left ask-16 resolving, and the sixteen reads have
  // made room in the queue.
  PLUVO_EXPECT_OK(box.Deliver(ctx, Answer("ask-16")));
}

TEST(AgentInteractionMailbox, StatesRefuseOutOfOrderSteps) {
  InteractionMailbox box;
  Context ctx;
  PLUVO_ASSERT_OK(box.Register(Ask("ask-1")));
  EXPECT_EQ(box.Register(Ask("ask-1")).Message(),
            "invalid agent interaction: duplicate interaction ask-1");
  // The id alone is not enough: Register also refuses a request that lacks a supported kind and
  // visible text.
  EXPECT_TRUE(
      Is(box.Register(InteractionRequest{.id = InteractionID("x")}), ErrInvalidInteraction()));
  // Only a resolving interaction takes an answer.
  EXPECT_TRUE(box.Deliver(ctx, Answer("ask-1")).SameAs(ErrRunTerminal()));
  EXPECT_EQ(box.BeginResolve(InteractionID("nope")).Message(),
            "agent resource not found: interaction nope");
  // An answer to an unregistered id counts as not found, while a wrong action on a known id,
  // checked next, is an invalid interaction.
  EXPECT_TRUE(box.ValidateResponse(Answer("nope"), agenttest::kT1).SameAs(ErrNotFound()));
  EXPECT_EQ(box.ValidateResponse(Answer("ask-1", "maybe"), agenttest::kT1).Message(),
            "invalid agent interaction: unknown interaction action \"maybe\"");

  PLUVO_ASSERT_OK(box.BeginResolve(InteractionID("ask-1")));
  // Abort puts the interaction back to waiting. Without it the BeginResolve that follows would
  // fail as already resolving, as ask-16 does in the queue test.
  box.AbortResolve(InteractionID("ask-1"));
  PLUVO_ASSERT_OK(box.BeginResolve(InteractionID("ask-1")));
  EXPECT_TRUE(box.Remove(InteractionID("ask-1")));
  // The first Remove dropped the entry, so the second reports that nothing was pending.
  EXPECT_FALSE(box.Remove(InteractionID("ask-1")));
  PLUVO_EXPECT_OK(box.Register(Ask("ask-1")));  // a gone id may come again

  box.Close();
  // Once closed, Register and BeginResolve report a terminal run, even for ask-1, which was
  // pending just before. ValidateResponse reports not found instead.
  EXPECT_TRUE(box.Register(Ask("ask-2")).SameAs(ErrRunTerminal()));
  EXPECT_TRUE(box.BeginResolve(InteractionID("ask-1")).SameAs(ErrRunTerminal()));
  EXPECT_TRUE(box.ValidateResponse(Answer("ask-1"), agenttest::kT1).SameAs(ErrNotFound()));
}

TEST(AgentInteractionMailbox, ConfirmedDeliveryWaitsForTheEnginesAcknowledgement) {
  InteractionMailbox box;
  Context ctx;
  Resolving(box, "ask-1", /*confirm=*/true);
  EXPECT_TRUE(box.ConfirmsDelivery(InteractionID("ask-1")));

  Error resolved = ErrInvalidArgument();  // replaced by the resolver's result
  // DeliverConfirmed blocks until the acknowledgement, so it needs its own thread. Receive on this
  // thread waits for the queued answer, which also proves that the delivery is under way before
  // the competing one is tried.
  std::thread resolver([&] { resolved = box.DeliverConfirmed(ctx, Answer("ask-1")); });
  Result<InteractionResponse> got = box.Receive(ctx);
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->delivery.empty());
  // A different answer cannot overtake the one in flight.
  EXPECT_EQ(box.DeliverConfirmed(ctx, Answer("ask-1", "no")).Message(),
            "invalid agent interaction: an earlier answer is already being delivered");
  const Error refused = Error("engine busy");
  got->ConfirmDelivery(refused);
  got->ConfirmDelivery(Error());  // only the first acknowledgement counts
  // The join orders the resolver's write to resolved before the read that follows.
  resolver.join();
  EXPECT_TRUE(resolved.SameAs(refused));

  // After a refusal a new answer starts a new delivery.
  std::thread again([&] { resolved = box.DeliverConfirmed(ctx, Answer("ask-1", "no")); });
  Result<InteractionResponse> second = box.Receive(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->action_id, "no");
  second->ConfirmDelivery(Error());
  again.join();
  PLUVO_EXPECT_OK(resolved);
}

TEST(AgentInteractionMailbox, RepeatedAnswerAfterAGivenUpWaitWaitsForTheSameDelivery) {
  InteractionMailbox box;
  Context background;
  Resolving(box, "ask-1", /*confirm=*/true);

  auto [ctx, cancel] = WithCancel(background);
  Error first;
  // The init capture gives the thread its own ctx, while first and box are shared by reference.
  std::thread resolver([&, ctx = ctx] { first = box.DeliverConfirmed(ctx, Answer("ask-1")); });
  // Reads with the background context, which cancel leaves alone. Taking the answer before the
  // cancel means the resolver gives up on a delivery that the engine already holds.
  Result<InteractionResponse> taken = box.Receive(background);
  ASSERT_TRUE(taken.ok());
  cancel();
  resolver.join();
  EXPECT_TRUE(Is(first, ErrCanceled()));

  // Starts as an error, so the success expected below can only come from the retry thread.
  Error repeated = ErrInvalidArgument();
  std::thread retry([&] { repeated = box.DeliverConfirmed(background, Answer("ask-1")); });
  // Nothing makes the retry start first, so this acknowledgement may land before or after it
  // begins to wait. Success is expected in both orders.
  taken->ConfirmDelivery(Error());
  retry.join();
  PLUVO_EXPECT_OK(repeated);

  // No second copy was queued: the next answer the engine reads is a new one.
  Resolving(box, "ask-2");
  PLUVO_ASSERT_OK(box.Deliver(background, Answer("ask-2")));
  Result<InteractionResponse> next = box.Receive(background);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->interaction_id.String(), "ask-2");
}

TEST(AgentInteractionMailbox, CloseReleasesWaitingResolversAndReceiveHonoursItsContext) {
  InteractionMailbox box;
  Context background;
  Resolving(box, "ask-1", /*confirm=*/true);
  Error resolved;
  std::thread resolver([&] { resolved = box.DeliverConfirmed(background, Answer("ask-1")); });
  // Takes the answer but never acknowledges it, so Close is what ends the resolver's wait.
  ASSERT_TRUE(box.Receive(background).ok());
  box.Close();
  resolver.join();
  EXPECT_TRUE(resolved.SameAs(ErrRunTerminal()));

  auto [ctx, cancel] = WithCancel(background);
  // Starts as a success, so the failure checked below must have been written by the reader.
  Result<InteractionResponse> got = InteractionResponse();
  std::thread reader([&, ctx = ctx] { got = box.Receive(ctx); });
  // The queue is empty and stays so, which leaves cancellation as the reader's way out, whether it
  // comes before or during the wait.
  cancel();
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::agent::internal
