// Cards and sessions seeded straight into the tables, for tests above the service floor.
//
//   PLUVO_ASSERT_OK(selections::testing::SeedSelection(ctx, *db, PendingCard("p1", "s1")));
#pragma once

#include "services/server/internal/repository/agents/selection_test_support.h"

namespace pluvo::service::selections::testing {

using repository::agents::testing::PendingCard;
using repository::agents::testing::SeedAgentSession;
using repository::agents::testing::SeedSelection;

}  // namespace pluvo::service::selections::testing
