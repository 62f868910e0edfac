#include "services/server/internal/service/documents/project_locks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pluvo::service::documents {
namespace {

TEST(ProjectLocksTest, AHeldLockIsSharedByItsIdAndReleasedOnesAreDropped) {
  ProjectLocks locks;
  std::shared_ptr<std::shared_mutex> held = locks.For("p1");
  EXPECT_EQ(locks.For("p1"), held);
  EXPECT_NE(locks.For("p2"), held);
  // Requests for ids that name no project come and go; what they leave stays bounded.
  for (int i = 0; i < 1000; ++i) locks.For("unknown-" + std::to_string(i));
  EXPECT_LE(locks.EntriesForTesting(), 64u);
  EXPECT_EQ(locks.For("p1"), held) << "a held lock survives the pruning";
}

}  // namespace
}  // namespace pluvo::service::documents
