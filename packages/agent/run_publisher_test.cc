/*
 * Drives a real publisher with a fixed clock, a counting id generator and a recording sink, and
 * checks which events arrive, with what stamps, and which failures use up a number. Each test
 * builds its own doubles, so ids and numbers start afresh. Failures are brought about at a chosen
 * step by changing the doubles' public fields between publications.
 */
#include "packages/agent/run_publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/agent/testing/fixtures.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent::internal {
namespace {

class FixedClock : public Clock {
 public:
  Time Now() override { return now; }
  Time now = agenttest::kT1;
};

class CountingIDs : public IDGenerator {
 public:
  Result<std::string> NewID(std::string_view prefix) override {
    // Fails without raising the count, so issued tells how many ids were really handed out.
    if (fail) return Error("no entropy");
    return std::string(prefix) + "-" + std::to_string(++issued);
  }
  int issued = 0;
  bool fail = false;
};

class RecordingSink : public EventSink {
 public:
  Error Publish(const Context&, Event event) override {
    // Records the event even when about to refuse it, so a refused event still shows in events.
    events.push_back(std::move(event));
    return refuse;
  }
  std::vector<Event> events;
  Error refuse;
};

struct Fixture {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  std::shared_ptr<CountingIDs> ids = std::make_shared<CountingIDs>();
  std::unique_ptr<RunPublisher> publisher;

  Fixture() {
    Result<std::unique_ptr<RunPublisher>> made =
        NewRunPublisher(ProjectID("p1"), SessionID("chat-1"), RunID("run-1"), sink, clock, ids);
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failure here is only recorded.
    EXPECT_TRUE(made.ok()) << made.error().Message();
    publisher = std::move(made).value();
  }
};

Event Diagnostic(std::string message) {
  return Event{.kind = "agent.diagnostic",
               .diagnostic = DiagnosticEvent{.severity = "info", .message = std::move(message)}};
}

TEST(AgentRunPublisher, NumbersSurviveARefusedEventAndIdentityIsStamped) {
  Fixture f;
  Context ctx;
  // Filled in with a foreign run id to show that Publish overwrites it; the checks below expect
  // run-1.
  Event first{.run_id = RunID("someone-elses-run"),
              .kind = "agent.run.started",
              .lifecycle = LifecycleEvent{.status = "running", .message = "Agent running"}};
  PLUVO_ASSERT_OK(f.publisher->Publish(ctx, first));
  EXPECT_EQ(first.sequence, 0u);  // the caller's copy is untouched

  // The blank message fails validation after the event took id event-2 and number 2, so the next
  // event gets number 3.
  Error refused = f.publisher->Publish(ctx, Diagnostic("  "));
  EXPECT_EQ(refused.Message(), "invalid agent event: invalid diagnostic payload");
  PLUVO_ASSERT_OK(f.publisher->Publish(ctx, Diagnostic("third")));

  ASSERT_EQ(f.sink->events.size(), 2u);
  const Event& started = f.sink->events[0];
  EXPECT_EQ(started.sequence, 1u);
  EXPECT_EQ(started.id.String(), "event-1");
  EXPECT_EQ(started.run_id.String(), "run-1");
  EXPECT_EQ(started.session_id.String(), "chat-1");
  EXPECT_EQ(started.project_id.String(), "p1");
  EXPECT_EQ(started.created_at, agenttest::kT1);
  EXPECT_EQ(f.sink->events[1].sequence, 3u);
}

TEST(AgentRunPublisher, FailuresBeforeAndAfterTheNumber) {
  Fixture f;
  Context ctx;
  // No id: no number taken.
  f.ids->fail = true;
  EXPECT_EQ(f.publisher->Publish(ctx, Diagnostic("a")).Message(),
            "generating event id: no entropy");
  f.ids->fail = false;
  // A zero time and a refusing sink spend their numbers.
  f.clock->now = Time();
  // Number 1 is spent here, because the number is taken before the clock is read.
  Error zero = f.publisher->Publish(ctx, Diagnostic("b"));
  EXPECT_EQ(zero.Message(), "invalid agent event: event time is zero");
  f.clock->now = agenttest::kT2;
  const Error down = Error("sink down");
  f.sink->refuse = down;
  // Number 2 is spent and the event is recorded, as this sink stores before it refuses.
  Error sink = f.publisher->Publish(ctx, Diagnostic("c"));
  EXPECT_EQ(sink.Message(), "publishing agent event: sink down");
  EXPECT_TRUE(Is(sink, down));
  f.sink->refuse = Error();
  PLUVO_ASSERT_OK(f.publisher->Publish(ctx, Diagnostic("d")));
  // The sink holds "c" with number 2 and "d" with number 3; "a" and "b" never reached it.
  ASSERT_EQ(f.sink->events.size(), 2u);
  EXPECT_EQ(f.sink->events[0].sequence, 2u);
  EXPECT_EQ(f.sink->events[1].sequence, 3u);
}

TEST(AgentRunPublisher, ClosedPublisherReturnsTheBareSentinel) {
  Fixture f;
  Context ctx;
  f.publisher->Close();
  f.publisher->Close();
  Error err = f.publisher->Publish(ctx, Diagnostic("late"));
  EXPECT_TRUE(err.SameAs(ErrRunTerminal()));
  EXPECT_EQ(err.Message(), "agent run is terminal");
  EXPECT_TRUE(f.sink->events.empty());
  // No id issued shows that the closed check comes before the generator is asked.
  EXPECT_EQ(f.ids->issued, 0);
}

TEST(AgentRunPublisher, CreationChecksIdsAndDependencies) {
  auto sink = std::make_shared<DiscardEventSink>();
  auto clock = std::make_shared<FixedClock>();
  auto ids = std::make_shared<CountingIDs>();
  // A blank inside the id is an error, not something that normalising removes.
  Result<std::unique_ptr<RunPublisher>> bad_run =
      NewRunPublisher(ProjectID("p"), SessionID("s"), RunID("r 1"), sink, clock, ids);
  ASSERT_FALSE(bad_run.ok());
  EXPECT_EQ(bad_run.error().Message(),
            "invalid agent argument: run id contains whitespace or control characters");
  Result<std::unique_ptr<RunPublisher>> no_sink =
      NewRunPublisher(ProjectID("p"), SessionID("s"), RunID("r"), nullptr, clock, ids);
  ASSERT_FALSE(no_sink.ok());
  EXPECT_EQ(no_sink.error().Message(), "invalid agent argument: event publisher dependency is nil");
}

}  // namespace
}  // namespace pluvo::agent::internal
