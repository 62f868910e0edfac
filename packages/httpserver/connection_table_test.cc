#include "packages/httpserver/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pluvo::httpserver::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

class FakeConnection final : public TableMember {
 public:
  void Kill() override { ++kills; }
  int kills = 0;
};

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
  table.Remove(&oldest);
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
  EXPECT_FALSE(table.Admit(&c, later, false));
  EXPECT_EQ(a.kills + arriving.kills, 0);
  table.Remove(&a);
  EXPECT_TRUE(table.Admit(&c, later, false));
}

TEST(ConnectionTableTest, ExpiresWaitsButNotHandlers) {
  ConnectionTable table(8);
  FakeConnection idle, reading, busy, patient;
  auto past = Clock::now() - seconds(1);
  ASSERT_TRUE(table.Admit(&idle, past, false));
  ASSERT_TRUE(table.Admit(&reading, past, false));
  ASSERT_TRUE(table.SetState(&reading, ConnectionState::kReading, past));
  ASSERT_TRUE(table.Admit(&busy, past, false));
  ASSERT_TRUE(table.SetState(&busy, ConnectionState::kBusy));
  ASSERT_TRUE(table.Admit(&patient, Clock::now() + seconds(60), false));
  table.Expire(Clock::now());
  EXPECT_EQ(idle.kills, 1);
  EXPECT_EQ(reading.kills, 1);
  EXPECT_EQ(busy.kills, 0);
  EXPECT_EQ(patient.kills, 0);
}

TEST(ConnectionTableTest, ClosingIdleAlsoClosesConnectionsThatBecomeIdleLater) {
  ConnectionTable table(8);
  FakeConnection idle, busy;
  auto later = Clock::now() + seconds(60);
  ASSERT_TRUE(table.Admit(&idle, later, false));
  ASSERT_TRUE(table.Admit(&busy, later, false));
  ASSERT_TRUE(table.SetState(&busy, ConnectionState::kBusy));
  table.CloseIdle();
  EXPECT_EQ(idle.kills, 1);
  EXPECT_EQ(busy.kills, 0);
  EXPECT_FALSE(table.SetState(&busy, ConnectionState::kIdle, later));
  EXPECT_EQ(busy.kills, 1);
}

}  // namespace
}  // namespace pluvo::httpserver::internal
