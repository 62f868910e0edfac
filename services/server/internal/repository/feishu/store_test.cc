// The Feishu store on a real SQLite file and on the PostgreSQL test server, both with the
// server's own schema.
#include "services/server/internal/repository/feishu/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/repository/projects/registry_test_support.h"

namespace pluvo::repository::feishu {
namespace {

using platform::feishu::FeishuAction;
using platform::feishu::FeishuBinding;
using platform::feishu::FeishuConversation;
using platform::feishu::FeishuDelivery;
using platform::feishu::FeishuInbox;

// Row timestamps count from one fixed instant, so the order of creation depends on the offset
// alone: At(1) is one second after At(0). Tests that depend on expiry or on the last minute use
// Time::Now() instead.
Time At(int seconds) { return Time::FromUnix(1714550400 + seconds); }

// The session id is just a proposal: Enqueue keeps it when the route has no current conversation
// and otherwise uses the existing one. With the default empty project and revision 0 no binding is
// needed; a project makes Enqueue compare the revision and the tenant with the stored binding.
FeishuConversation Conv(const std::string& session, const std::string& route,
                        const std::string& project = "", int64_t revision = 0,
                        const std::string& tenant = "t1") {
  return {.session_id = session,
          .route_key = route,
          .account_id = "acc",
          .tenant_key = tenant,
          .chat_id = "oc_1",
          .sender_open_id = "ou_a",
          .project_id = project,
          .binding_revision = revision,
          .current = true,
          .created_at = At(0)};
}

// The run id is derived from the entry id, so "i1" runs as "fs-run-i1", which the CommitEvents
// test relies on. session_id stays unset because Enqueue fills it in.
FeishuInbox Entry(const std::string& id, const std::string& message, int created = 0,
                  const std::string& tenant = "t1") {
  return {.id = id,
          .account_id = "acc",
          .tenant_key = tenant,
          .message_id = message,
          .run_id = "fs-run-" + id,
          .sender_open_id = "ou_a",
          .payload = "{}",
          .state = "pending",
          .created_at = At(created),
          .updated_at = At(created)};
}

// created_at is the current time because PutGuidance looks back over the last minute. queue_order
// stays unset, since the store assigns it on insert.
FeishuDelivery Delivery(const std::string& id, const std::string& chat, Time retry_at,
                        const std::string& kind = "text", const std::string& project = "") {
  return {.id = id,
          .account_id = "acc",
          .session_id = "s",
          .chat_id = chat,
          .project_id = project,
          .kind = kind,
          .body = "hello",
          .state = "pending",
          .retry_at = retry_at,
          .created_at = Time::Now()};
}

// The revision is left out because SaveBinding derives it from expected_revision, and the tenant
// because the first group message supplies it.
FeishuBinding Bound(const std::string& project, const std::string& chat,
                    const std::string& status = "active") {
  return {.project_id = project,
          .account_id = "acc",
          .chat_id = chat,
          .chat_name = "Group",
          .status = status,
          .allowed_users = {"ou_a"},
          .updated_at = Time::Now()};
}

// Actions with the same delivery are siblings: claiming one expires the others. The values given
// here are replaced by the answer when the action is claimed.
FeishuAction Act(const std::string& token, const std::string& delivery, Time expires) {
  return {.token_hash = token,
          .delivery_id = delivery,
          .account_id = "acc",
          .session_id = "s",
          .run_id = "r",
          .kind = "native",
          .request_id = "q",
          .action_id = "allow",
          .values = R"({"a":1})",
          .expires_at = expires,
          .state = "pending"};
}

// Each test runs once per database engine. The base class supplies the database handle, the
// context and the Count helper; the store works on that same handle, so Count sees the rows the
// store wrote.
class FeishuStoreTest : public projects::testing::RegistryDatabaseTest {
 protected:
  void SetUp() override {
    RegistryDatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before the store is built on db_.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<Store>(db_);
  }

  // Keeps the order in which the store returned the rows, so callers can compare sequences and not
  // just sets. A failed read is recorded as a test failure and gives an empty list, because a
  // fatal assertion cannot be used in a function that returns a value.
  std::vector<std::string> DueIDs(Time now) {
    auto due = store_->PendingDeliveries(ctx_, "acc", now);
    PLUVO_EXPECT_OK(due);
    std::vector<std::string> ids;
    if (due.ok())
      for (const FeishuDelivery& d : *due) ids.push_back(d.id);
    return ids;
  }

  std::unique_ptr<Store> store_;
};

TEST_P(FeishuStoreTest, EnqueueDeduplicatesAndSerialisesAConversation) {
  auto first = store_->Enqueue(ctx_, Conv("fs-1", "route"), Entry("i1", "m1"), false);
  PLUVO_ASSERT_OK(first);
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->entry.session_id, "fs-1");
  EXPECT_EQ(first->entry.state, "pending");

  // Feishu delivered the same event again.
  auto again = store_->Enqueue(ctx_, Conv("fs-other", "route"), Entry("i2", "m1"), false);
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(again->duplicate);
  // The match is on the message id m1, not on the entry id: the caller gets the stored i1 back,
  // and neither i2 nor the conversation fs-other is created.
  EXPECT_EQ(again->entry.id, "i1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_inbox"), 1);

  // A second message joins the route's current conversation and is refused while the
  // first waits; a command passes.
  auto busy = store_->Enqueue(ctx_, Conv("fs-2", "route"), Entry("i3", "m3"), false);
  PLUVO_ASSERT_OK(busy);
  EXPECT_EQ(busy->entry.session_id, "fs-1");
  // A refusal is a successful result whose entry has the state "rejected", so a caller has to look
  // at the state and not just at the error.
  EXPECT_EQ(busy->entry.state, "rejected");
  auto command = store_->Enqueue(ctx_, Conv("fs-2", "route"), Entry("i4", "m4"), true);
  PLUVO_ASSERT_OK(command);
  EXPECT_EQ(command->entry.state, "pending");
  // Both calls proposed fs-2, but the route already had fs-1, so no second conversation row was
  // written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_conversations"), 1);

  // Rotation waits for the other entries, then opens a new conversation next time.
  EXPECT_TRUE(Is(store_->RotateConversation(ctx_, "fs-1", "i1"), platform::feishu::ErrFeishuBusy));
  // The command i4 was what blocked the rotation. The rejected i3 does not count as waiting, and
  // i1 is the entry named in the call, so it may still be pending when the rotation succeeds.
  PLUVO_ASSERT_OK(store_->SetInboxState(ctx_, "i4", "done"));
  PLUVO_ASSERT_OK(store_->RotateConversation(ctx_, "fs-1", "i1"));
  auto fresh = store_->Enqueue(ctx_, Conv("fs-3", "route"), Entry("i5", "m5"), false);
  PLUVO_ASSERT_OK(fresh);
  EXPECT_EQ(fresh->entry.session_id, "fs-3");
}

TEST_P(FeishuStoreTest, GroupMessagesNeedTheBindingRevisionAndTenant) {
  PLUVO_ASSERT_OK(store_->SaveBinding(ctx_, Bound("p1", "oc_1"), 0, {}));
  // Stale revision.
  auto stale = store_->Enqueue(ctx_, Conv("fs-g", "g", "p1", 2), Entry("i1", "m1"), false);
  // Saving with expected revision 0 stored revision 1, so a conversation that carries revision 2
  // matches no binding.
  EXPECT_TRUE(Is(stale.error(), platform::feishu::ErrFeishuNotFound));
  // The first message records its tenant; another tenant is forbidden afterwards.
  PLUVO_ASSERT_OK(store_->Enqueue(ctx_, Conv("fs-g", "g", "p1", 1), Entry("i1", "m1"), true));
  auto bound = store_->Binding(ctx_, "p1");
  PLUVO_ASSERT_OK(bound);
  // Bound sets no tenant, so "t1" can only have come from the message.
  EXPECT_EQ(bound->tenant_key, "t1");
  auto other =
      store_->Enqueue(ctx_, Conv("fs-h", "h", "p1", 1, "t2"), Entry("i2", "m2", 0, "t2"), true);
  // The second message uses its own session and route, so the waiting i1 plays no part and the
  // tenant alone causes the refusal.
  EXPECT_TRUE(Is(other.error(), platform::feishu::ErrFeishuForbidden));
}

TEST_P(FeishuStoreTest, InboxReadsAreOrderedAndBounded) {
  // Every entry gets its own route, so none is refused as busy. Creation times run against
  // insertion order: i100 is created at At(40) and i139, inserted last, at At(1).
  for (int i = 0; i < 40; ++i) {
    std::string id = "i" + std::to_string(100 + i);
    PLUVO_ASSERT_OK(
        store_->Enqueue(ctx_, Conv("fs-" + id, "r" + id), Entry(id, "m" + id, 40 - i), false));
  }
  auto pending = store_->PendingInbox(ctx_, "acc");
  PLUVO_ASSERT_OK(pending);
  // The limit cuts off the newest entries: i139 down to i108 are returned, and i107 to i100 wait
  // for a later pass.
  ASSERT_EQ(pending->size(), 32u);
  EXPECT_EQ(pending->front().id, "i139");  // oldest created first
  PLUVO_ASSERT_OK(store_->SetInboxState(ctx_, "i139", "admitted"));
  auto active = store_->ActiveInbox(ctx_, "fs-i139");
  PLUVO_ASSERT_OK(active);
  EXPECT_EQ(active->id, "i139");
  auto has = store_->HasAdmissions(ctx_, "fs-i139");
  PLUVO_ASSERT_OK(has);
  EXPECT_TRUE(*has);
  EXPECT_TRUE(Is(store_->Inbox(ctx_, "nope").error(), platform::feishu::ErrFeishuNotFound));
}

TEST_P(FeishuStoreTest, DeliveriesLeaveInQueueOrderPerChat) {
  // One shared instant makes the due times exact: a row whose retry time equals the time asked
  // about counts as due.
  const Time now = Time::Now();
  PLUVO_ASSERT_OK(
      store_->PutDelivery(ctx_, Delivery("d1", "chatA", now.Add(std::chrono::hours(1)))));
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, Delivery("d2", "chatA", now)));
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, Delivery("d3", "chatB", now)));
  // Repeating the producing step inserts nothing.
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, Delivery("d3", "chatB", now)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_deliveries"), 3);
  auto d3 = store_->Delivery(ctx_, "d3");
  PLUVO_ASSERT_OK(d3);
  // The three inserts took the positions 1, 2 and 3, and the repeated d3 kept its place.
  EXPECT_EQ(d3->queue_order, 3);

  // d2 is due as well, but d1 stands before it in chatA and waits another hour, so only chatB can
  // send. This keeps the messages of a chat in order across retries.
  EXPECT_EQ(DueIDs(now), (std::vector<std::string>{"d3"}));
  EXPECT_EQ(DueIDs(now.Add(std::chrono::hours(2))), (std::vector<std::string>{"d1", "d2", "d3"}));

  // Claims are exclusive; a crash leaves "sending", which start-up settles as failed.
  auto claimed = store_->ClaimDelivery(ctx_, "d3");
  PLUVO_ASSERT_OK(claimed);
  EXPECT_TRUE(*claimed);
  auto twice = store_->ClaimDelivery(ctx_, "d3");
  PLUVO_ASSERT_OK(twice);
  EXPECT_FALSE(*twice);
  auto counts = store_->DeliveryCounts(ctx_);
  PLUVO_ASSERT_OK(counts);
  // d1 and d2 are pending and d3 is "sending", which is counted as pending too.
  EXPECT_EQ(counts->pending, 3);
  EXPECT_EQ(counts->failed, 0);
  PLUVO_ASSERT_OK(store_->Recover(ctx_));
  auto after = store_->Delivery(ctx_, "d3");
  PLUVO_ASSERT_OK(after);
  EXPECT_EQ(after->state, "failed");
  // ClaimDelivery was called twice, but the refused claim adds no attempt.
  EXPECT_EQ(after->attempts, 1);
}

TEST_P(FeishuStoreTest, PendingDeliveriesAreCappedAndGuidanceIsRateLimited) {
  const Time now = Time::Now();
  for (int i = 0; i < 25; ++i) {
    PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, Delivery("d" + std::to_string(i), "c", now)));
  }
  // All 25 rows are due and share a chat, so kPendingDeliveryLimit alone reduces the result to 20.
  EXPECT_EQ(DueIDs(now).size(), 20u);

  PLUVO_ASSERT_OK(store_->PutGuidance(ctx_, Delivery("g1", "gc", now, "guidance")));
  PLUVO_ASSERT_OK(store_->PutGuidance(ctx_, Delivery("g2", "gc", now, "guidance")));
  PLUVO_ASSERT_OK(store_->PutGuidance(ctx_, Delivery("g3", "other", now, "guidance")));
  // g2 was dropped although PutGuidance returned no error; g3 was stored because the limit applies
  // per chat.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_deliveries WHERE kind = 'guidance'"), 2);
}

TEST_P(FeishuStoreTest, SaveBindingChecksRevisionChatAndWaitingWork) {
  PLUVO_ASSERT_OK(store_->SaveBinding(ctx_, Bound("p1", "oc_1"), 0, {}));
  auto b = store_->Binding(ctx_, "p1");
  PLUVO_ASSERT_OK(b);
  EXPECT_EQ(b->revision, 1);
  EXPECT_EQ(b->allowed_users, (std::vector<std::string>{"ou_a"}));
  EXPECT_FALSE(b->runtime.has_value());

  // The stored revision is now 1, so a writer that still expects 0 has read an outdated binding
  // and must not overwrite it.
  EXPECT_TRUE(Is(store_->SaveBinding(ctx_, Bound("p1", "oc_1"), 0, {}),
                 platform::feishu::ErrFeishuConflict));
  // Another project cannot take an actively bound chat.
  EXPECT_TRUE(Is(store_->SaveBinding(ctx_, Bound("p2", "oc_1"), 0, {}),
                 platform::feishu::ErrFeishuConflict));
  // p2 had no row, so its expected revision 0 was right and the conflict came from the chat. The
  // failed save leaves no row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_bindings"), 1);

  // A waiting group message makes the project busy.
  PLUVO_ASSERT_OK(store_->Enqueue(ctx_, Conv("fs-g", "g", "p1", 1), Entry("i1", "m1"), false));
  EXPECT_TRUE(
      Is(store_->SaveBinding(ctx_, Bound("p1", "oc_2"), 1, {}), platform::feishu::ErrFeishuBusy));
  PLUVO_ASSERT_OK(store_->SetInboxState(ctx_, "i1", "done"));

  // Rebinding retires conversations, cancels old deliveries and queues the notice.
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, Delivery("old", "oc_1", Time::Now(), "text", "p1")));
  FeishuBinding next = Bound("p1", "oc_2");
  next.runtime =
      platform::feishu::FeishuRuntime{.model = "m", .reasoning = "", .permission = "ask"};
  // The notice belongs to p1 as well, yet it must stay pending while "old" is cancelled.
  // SaveBinding therefore has to cancel the old deliveries before it queues the notices.
  PLUVO_ASSERT_OK(store_->SaveBinding(ctx_, next, 1,
                                      {Delivery("notice", "oc_2", Time::Now(), "binding", "p1")}));
  b = store_->Binding(ctx_, "p1");
  PLUVO_ASSERT_OK(b);
  EXPECT_EQ(b->revision, 2);
  ASSERT_TRUE(b->runtime.has_value());
  EXPECT_EQ(b->runtime->model, "m");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_conversations WHERE current = 1"), 0);
  auto old = store_->Delivery(ctx_, "old");
  PLUVO_ASSERT_OK(old);
  EXPECT_EQ(old->state, "cancelled");
  auto notice = store_->Delivery(ctx_, "notice");
  PLUVO_ASSERT_OK(notice);
  EXPECT_EQ(notice->state, "pending");
  auto forChat = store_->BindingForChat(ctx_, "acc", "oc_2");
  PLUVO_ASSERT_OK(forChat);
  EXPECT_EQ(forChat->project_id, "p1");

  PLUVO_ASSERT_OK(store_->SuspendProject(ctx_, "p1"));
  // BindingForChat finds active bindings only, so a suspended project looks the same to it as an
  // unbound chat.
  EXPECT_TRUE(
      Is(store_->BindingForChat(ctx_, "acc", "oc_2").error(), platform::feishu::ErrFeishuNotFound));
}

TEST_P(FeishuStoreTest, ActionsAreClaimedOnceAndSiblingsExpire) {
  const Time later = Time::Now().Add(std::chrono::hours(1));
  // CommitEvents is what inserts actions, so it serves as the setup here. It succeeds even though
  // no conversation "s" exists.
  PLUVO_ASSERT_OK(
      store_->CommitEvents(ctx_, "s", 0, {},
                           {Act("t1", "card", later), Act("t2", "card", later),
                            Act("old", "card2", Time::Now().Add(-std::chrono::hours(1)))},
                           {}));
  auto count = store_->PendingActionCount(ctx_, "card");
  PLUVO_ASSERT_OK(count);
  EXPECT_EQ(*count, 2);

  auto claimed = store_->ClaimAction(ctx_, "t1", R"({"answer":"yes"})");
  PLUVO_ASSERT_OK(claimed);
  EXPECT_TRUE(*claimed);
  auto t1 = store_->Action(ctx_, "t1");
  PLUVO_ASSERT_OK(t1);
  EXPECT_EQ(t1->state, "resolving");
  EXPECT_EQ(t1->values, R"({"answer":"yes"})");
  auto t2 = store_->Action(ctx_, "t2");
  PLUVO_ASSERT_OK(t2);
  EXPECT_EQ(t2->state, "expired");

  // Three different reasons give the same false: t1 is already resolving, t2 expired with its
  // sibling, and "old" is past its expiry time. An unknown token is an error instead.
  for (const char* token : {"t1", "t2", "old"}) {
    SCOPED_TRACE(token);
    auto again = store_->ClaimAction(ctx_, token, "{}");
    PLUVO_ASSERT_OK(again);
    EXPECT_FALSE(*again);
  }
  EXPECT_TRUE(
      Is(store_->ClaimAction(ctx_, "missing", "{}").error(), platform::feishu::ErrFeishuNotFound));
  auto resolving = store_->ResolvingActions(ctx_, "acc");
  PLUVO_ASSERT_OK(resolving);
  EXPECT_EQ(resolving->size(), 1u);
  PLUVO_ASSERT_OK(store_->Recover(ctx_));
  t1 = store_->Action(ctx_, "t1");
  PLUVO_ASSERT_OK(t1);
  EXPECT_EQ(t1->state, "expired");
}

TEST_P(FeishuStoreTest, CommitEventsSettlesRunsAndNeverMovesTheMarkBack) {
  PLUVO_ASSERT_OK(store_->Enqueue(ctx_, Conv("fs-1", "route"), Entry("i1", "m1"), false));
  PLUVO_ASSERT_OK(store_->SetInboxState(ctx_, "i1", "admitted"));
  const Time later = Time::Now().Add(std::chrono::hours(1));
  FeishuAction open = Act("t1", "card", later);
  // Ties the action to the run of i1, so that finishing the run also expires it; its own expiry is
  // still an hour away.
  open.run_id = "fs-run-i1";
  PLUVO_ASSERT_OK(
      store_->CommitEvents(ctx_, "fs-1", 7, {Delivery("a", "c", Time::Now())}, {open}, {}));
  // Repeats the same delivery and action with a lower sequence, as a replay would. Neither is
  // inserted again, the mark stays at 7 and not 3, and only the finished run has an effect.
  PLUVO_ASSERT_OK(store_->CommitEvents(ctx_, "fs-1", 3, {Delivery("a", "c", Time::Now())}, {open},
                                       {"fs-run-i1"}));
  auto conv = store_->Conversation(ctx_, "fs-1");
  PLUVO_ASSERT_OK(conv);
  EXPECT_EQ(conv->last_event_sequence, 7);
  EXPECT_TRUE(conv->current);
  auto entry = store_->InboxForRun(ctx_, "fs-run-i1");
  PLUVO_ASSERT_OK(entry);
  EXPECT_EQ(entry->state, "done");
  auto action = store_->Action(ctx_, "t1");
  PLUVO_ASSERT_OK(action);
  EXPECT_EQ(action->state, "expired");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_deliveries"), 1);
}

TEST_P(FeishuStoreTest, AccountWideChanges) {
  PLUVO_ASSERT_OK(store_->SaveBinding(ctx_, Bound("p1", "oc_1"), 0, {}));
  PLUVO_ASSERT_OK(store_->Enqueue(ctx_, Conv("fs-1", "route"), Entry("i1", "m1"), false));
  PLUVO_ASSERT_OK(store_->PutDelivery(ctx_, Delivery("d1", "c", Time::Now())));
  PLUVO_ASSERT_OK(store_->CommitEvents(
      ctx_, "s", 0, {}, {Act("t1", "card", Time::Now().Add(std::chrono::hours(1)))}, {}));

  PLUVO_ASSERT_OK(store_->PauseAccount(ctx_, "acc"));
  auto entry = store_->Inbox(ctx_, "i1");
  PLUVO_ASSERT_OK(entry);
  EXPECT_EQ(entry->state, "rejected");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_actions WHERE state = 'expired'"), 1);
  // Pausing rejects waiting entries and expires actions but leaves queued deliveries alone;
  // Invalidate below cancels them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_deliveries WHERE state = 'pending'"), 1);

  PLUVO_ASSERT_OK(store_->Invalidate(ctx_, "acc"));
  auto b = store_->Binding(ctx_, "p1");
  PLUVO_ASSERT_OK(b);
  EXPECT_EQ(b->status, "disabled");
  // Disabling raises the revision from 1 to 2, so conversations that carry revision 1 no longer
  // match the binding.
  EXPECT_EQ(b->revision, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feishu_deliveries WHERE state = 'cancelled'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, FeishuStoreTest, projects::testing::kEngines,
                         projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::repository::feishu
