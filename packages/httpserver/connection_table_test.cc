/*
 * Checks whom the table closes and when, on one thread and without sockets, by reading how often
 * each fake connection was killed. The eviction tests fill a table to its capacity, bring members
 * into a state through Admit, SetState and ReadingHead, and then admit a newcomer; the others
 * sweep or close idle members. Several repeat their cases with one shard and with more, where the
 * outcome must be the same.
 */
#include "packages/httpserver/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pluvo::httpserver::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Kill calls are counted rather than flagged, so a member closed twice would show as 2. Tests set
// pending by hand.
class FakeConnection final : public TableMember {
 public:
  void Kill() override { ++kills; }
  bool HasPendingBytes() const override { return pending; }
  int kills = 0;
  bool pending = false;
};

// oldest and newer are both fresh and no head is partial, so the choice falls to the oldest fresh
// member without unread bytes.
TEST(ConnectionTableTest, AFullTableGivesTheOldestIdlePlaceAway) {
  ConnectionTable table(3);
  FakeConnection oldest, busy, newer, fresh;
  auto later = Clock::now() + seconds(60);
  ASSERT_TRUE(table.Admit(&oldest, later, false));
  ASSERT_TRUE(table.Admit(&busy, later, false));
  ASSERT_TRUE(table.SetState(&busy, ConnectionState::kBusy));
  ASSERT_TRUE(table.Admit(&newer, later, false));
  ASSERT_TRUE(table.Admit(&fresh, later, false));
  EXPECT_EQ(oldest.kills, 1);
  EXPECT_EQ(busy.kills + newer.kills + fresh.kills, 0);
  // The closed connection learns it when it next changes state, and leaves.
  EXPECT_FALSE(table.SetState(&oldest, ConnectionState::kReading));
  // The killed member was still in all, so size would be 4 in a table for 3 until this call.
  table.Remove(&oldest);
  EXPECT_EQ(table.size(), 3u);
}

TEST(ConnectionTableTest, AFullTableSparesConnectionsWhoseRequestMayBeOnItsWay) {
  struct Member {
    bool kept_alive;  // served a request before; otherwise admitted and never read
    bool pending;     // bytes arrived that nobody has read yet
  };
  struct Case {
    std::string name;
    std::vector<Member> idle;  // oldest first
    size_t evicted;
  };
  // In the first four rows index 1 is the oldest kept-alive member without unread bytes, whatever
  // stands before it. The fifth has no kept-alive one, so 0 is passed over for its bytes and 1 is
  // older than 2. In the last both have bytes, which leaves the one idle longest.
  const std::vector<Case> cases = {
      {"a fresh connection's request has arrived", {{false, true}, {true, false}}, 1},
      {"a fresh connection may not have sent yet", {{false, false}, {true, false}}, 1},
      {"a kept-alive connection's next request has arrived", {{true, true}, {true, false}}, 1},
      {"the oldest kept-alive connection goes first",
       {{false, false}, {true, false}, {true, false}},
       1},
      {"without kept-alive ones, the oldest without unread bytes",
       {{false, true}, {false, false}, {false, false}},
       1},
      {"when every one has unread bytes, the oldest", {{false, true}, {true, true}}, 0},
  };
  auto later = Clock::now() + seconds(60);
  // In one shard, and spread over shards (one an event loop each): the choice is the same.
  for (size_t shards : {1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", shards " + std::to_string(shards));
      ConnectionTable table(c.idle.size(), shards);
      // Sized once and never grown, because the table holds pointers to the elements.
      std::vector<FakeConnection> members(c.idle.size());
      for (size_t i = 0; i < c.idle.size(); ++i) {
        ASSERT_TRUE(table.Admit(&members[i], later, false, i));
        if (c.idle[i].kept_alive) {
          // Leaving idle and coming back clears fresh, which is what makes a member kept-alive to
          // the table. It rejoins behind those admitted before it, so the order of the row is
          // kept.
          ASSERT_TRUE(table.SetState(&members[i], ConnectionState::kBusy));
          ASSERT_TRUE(table.SetState(&members[i], ConnectionState::kIdle, later));
        }
        members[i].pending = c.idle[i].pending;
      }
      FakeConnection arriving;
      ASSERT_TRUE(table.Admit(&arriving, later, false, c.idle.size()));
      for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].kills, i == c.evicted ? 1 : 0) << "member " << i;
      }
      EXPECT_EQ(arriving.kills, 0);
    }
  }
}

TEST(ConnectionTableTest, TheBoundAndTheIdleOrderSpanEveryShard) {
  ConnectionTable table(3, 3);
  FakeConnection first, second, third, busy_a, busy_b, arriving;
  auto later = Clock::now() + seconds(60);
  // Idle one after another in shards 2, 0 and 1: the one idle longest is in the last shard.
  for (auto [conn, shard] : {std::pair{&first, 2}, std::pair{&second, 0}, std::pair{&third, 1}}) {
    ASSERT_TRUE(table.Admit(conn, later, false, shard));
    ASSERT_TRUE(table.SetState(conn, ConnectionState::kBusy));
  }
  // idle_since is renewed here, so the order of this loop decides who is oldest, not the order of
  // the shards.
  for (FakeConnection* conn : {&first, &second, &third}) {
    ASSERT_TRUE(table.SetState(conn, ConnectionState::kIdle, later));
  }
  ASSERT_TRUE(table.Admit(&busy_a, later, true, 0));
  EXPECT_EQ(first.kills, 1);
  // Eviction already passed first's place to busy_a, so this frees none: the count stays at 3 and
  // busy_b needs second closed.
  table.Remove(&first);
  ASSERT_TRUE(table.Admit(&busy_b, later, true, 2));
  EXPECT_EQ(second.kills, 1);
  table.Remove(&second);
  ASSERT_TRUE(table.SetState(&busy_a, ConnectionState::kBusy));
  ASSERT_TRUE(table.SetState(&busy_b, ConnectionState::kBusy));
  ASSERT_TRUE(table.SetState(&third, ConnectionState::kBusy));
  // Every place in every shard is at work: a newcomer in any shard waits.
  for (size_t shard = 0; shard < 3; ++shard) {
    EXPECT_FALSE(table.Admit(&arriving, later, false, shard)) << "shard " << shard;
  }
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(busy_a.kills + busy_b.kills + third.kills, 0);
  // A place freed in one shard takes a newcomer in another.
  table.Remove(&third);
  // third had not been closed, so its Remove took the count from 3 to 2; arriving uses that place
  // though it lay in shard 1.
  EXPECT_TRUE(table.Admit(&arriving, later, false, 0));
  EXPECT_EQ(table.size(), 3u);
}

TEST(ConnectionTableTest, WhenEveryPlaceIsAtWorkNobodyIsEvicted) {
  ConnectionTable table(2);
  FakeConnection a, arriving, c;
  auto later = Clock::now() + seconds(60);
  ASSERT_TRUE(table.Admit(&a, later, false));
  ASSERT_TRUE(table.SetState(&a, ConnectionState::kBusy));
  // A connection whose first bytes are already there is no idle one.
  ASSERT_TRUE(table.Admit(&arriving, later, true));
  // arriving was admitted with data, so it is kReading without a partial head: neither the idle
  // list nor SlowestHeadLocked offers it, and Admit returns false.
  EXPECT_FALSE(table.Admit(&c, later, false));
  EXPECT_EQ(a.kills + arriving.kills, 0);
  table.Remove(&a);
  EXPECT_TRUE(table.Admit(&c, later, false));
}

TEST(ConnectionTableTest, AFullTableWithoutIdlePlacesClosesTheSlowestPartialHead) {
  // kIdle is a fresh member, kKeptAlive one that has been busy in between, and kBody one whose
  // head is complete while it still reads.
  enum class Kind { kIdle, kKeptAlive, kBusy, kBody, kHead };
  struct Member {
    Kind kind;
    int head_age_s = 0;  // a partial head: since when it arrives, and its bytes so far
    size_t head_bytes = 0;
  };
  struct Case {
    std::string name;
    std::vector<Member> members;
    int evicted;  // -1: the newcomer is not admitted
  };
  // In bytes a second, the first row has 20, 5 and 20, so index 1 goes. In the second the only
  // head is fast at 1000, but nothing else may be closed. The third row's head manages a third of
  // a byte and still outlasts the kept-alive member; in the fourth, 500 does not save the head.
  const std::vector<Case> cases = {
      {"the lowest byte rate goes, not the oldest or the smallest head",
       {{Kind::kHead, 20, 400}, {Kind::kHead, 10, 50}, {Kind::kHead, 1, 20}},
       1},
      {"busy handlers and bodies are never closed for a head",
       {{Kind::kBusy}, {Kind::kBody}, {Kind::kHead, 5, 5000}},
       2},
      {"a kept-alive idle connection still goes before any head",
       {{Kind::kHead, 30, 10}, {Kind::kKeptAlive}},
       1},
      {"a head goes before a new connection whose request may be on its way",
       {{Kind::kIdle}, {Kind::kHead, 1, 500}},
       1},
      {"without idle places or heads nobody goes", {{Kind::kBusy}, {Kind::kBody}}, -1},
  };
  auto now = Clock::now();
  auto later = now + seconds(60);
  for (size_t shards : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", shards " + std::to_string(shards));
      ConnectionTable table(c.members.size(), shards);
      std::vector<FakeConnection> members(c.members.size());
      for (size_t i = 0; i < c.members.size(); ++i) {
        const Member& m = c.members[i];
        ASSERT_TRUE(table.Admit(&members[i], later, m.kind != Kind::kIdle, i));
        if (m.kind == Kind::kBusy) {
          ASSERT_TRUE(table.SetState(&members[i], ConnectionState::kBusy));
        }
        if (m.kind == Kind::kKeptAlive) {
          ASSERT_TRUE(table.SetState(&members[i], ConnectionState::kBusy));
          ASSERT_TRUE(table.SetState(&members[i], ConnectionState::kIdle, later));
        }
        if (m.kind == Kind::kBody) {
          // Left as a partial head, 1 byte in 60 s would be the slowest in its row; the SetState
          // that follows clears the mark, so the body is not weighed.
          ASSERT_TRUE(table.ReadingHead(&members[i], now - seconds(60), 1, later));
          ASSERT_TRUE(table.SetState(&members[i], ConnectionState::kReading, later));
        }
        if (m.kind == Kind::kHead) {
          ASSERT_TRUE(
              table.ReadingHead(&members[i], now - seconds(m.head_age_s), m.head_bytes, later));
        }
      }
      FakeConnection arriving;
      EXPECT_EQ(table.Admit(&arriving, later, true), c.evicted >= 0);
      for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].kills, static_cast<int>(i) == c.evicted ? 1 : 0) << "member " << i;
      }
    }
  }
}

TEST(ConnectionTableTest, ExpiresWaitsButNotHandlers) {
  for (size_t shards : {1, 4}) {
    SCOPED_TRACE("shards " + std::to_string(shards));
    ConnectionTable table(8, shards);
    FakeConnection idle, reading, busy, patient;
    auto past = Clock::now() - seconds(1);
    ASSERT_TRUE(table.Admit(&idle, past, false, 0));
    ASSERT_TRUE(table.Admit(&reading, past, false, 1));
    ASSERT_TRUE(table.SetState(&reading, ConnectionState::kReading, past));
    ASSERT_TRUE(table.Admit(&busy, past, false, 2));
    // No deadline is given and none is needed: Expire passes over kBusy by its state.
    ASSERT_TRUE(table.SetState(&busy, ConnectionState::kBusy));
    ASSERT_TRUE(table.Admit(&patient, Clock::now() + seconds(60), false, 3));
    // With 4 shards each member has its own, so the sweep must reach them all.
    table.Expire(Clock::now());
    EXPECT_EQ(idle.kills, 1);
    EXPECT_EQ(reading.kills, 1);
    EXPECT_EQ(busy.kills, 0);
    EXPECT_EQ(patient.kills, 0);
  }
}

TEST(ConnectionTableTest, ClosingIdleAlsoClosesConnectionsThatBecomeIdleLater) {
  for (size_t shards : {1, 2}) {
    SCOPED_TRACE("shards " + std::to_string(shards));
    ConnectionTable table(8, shards);
    FakeConnection idle, busy, arriving;
    auto later = Clock::now() + seconds(60);
    ASSERT_TRUE(table.Admit(&idle, later, false, 0));
    ASSERT_TRUE(table.Admit(&busy, later, false, 1));
    ASSERT_TRUE(table.SetState(&busy, ConnectionState::kBusy));
    table.CloseIdle();
    EXPECT_EQ(idle.kills, 1);
    EXPECT_EQ(busy.kills, 0);
    // Turning idle is refused and the member killed in the same call, since the closing flag
    // outlasts CloseIdle.
    EXPECT_FALSE(table.SetState(&busy, ConnectionState::kIdle, later));
    EXPECT_EQ(busy.kills, 1);
    // Nor does a connection admitted afterwards stay, in whichever shard.
    EXPECT_TRUE(table.Admit(&arriving, later, false, 0));
    EXPECT_EQ(arriving.kills, 1);
  }
}

// A request that has already arrived on a kept-alive connection is served, not cut: idle with
// unread bytes, turning idle with them, or admitted with them while idle connections close.
TEST(ConnectionTableTest, ClosingIdleKeepsConnectionsWhoseRequestHasArrived) {
  for (size_t shards : {1, 2}) {
    SCOPED_TRACE("shards " + std::to_string(shards));
    ConnectionTable table(8, shards);
    FakeConnection waiting, answered, arriving;
    auto later = Clock::now() + seconds(60);
    ASSERT_TRUE(table.Admit(&waiting, later, false, 0));
    ASSERT_TRUE(table.Admit(&answered, later, false, 1));
    ASSERT_TRUE(table.SetState(&answered, ConnectionState::kBusy));
    waiting.pending = true;
    table.CloseIdle();
    EXPECT_EQ(waiting.kills, 0);
    answered.pending = true;
    EXPECT_TRUE(table.SetState(&answered, ConnectionState::kIdle, later));
    EXPECT_EQ(answered.kills, 0);
    // has_data decides here, not HasPendingBytes: arriving.pending is still false.
    EXPECT_TRUE(table.Admit(&arriving, later, true, 0));
    EXPECT_EQ(arriving.kills, 0);
    // Once its request has been answered, it closes as any other.
    EXPECT_TRUE(table.SetState(&waiting, ConnectionState::kBusy));
    waiting.pending = false;
    EXPECT_FALSE(table.SetState(&waiting, ConnectionState::kIdle, later));
    EXPECT_EQ(waiting.kills, 1);
  }
}

}  // namespace
}  // namespace pluvo::httpserver::internal
