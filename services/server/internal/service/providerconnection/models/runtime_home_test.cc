/*
 * Checks both branches of the choice of pi's home, and that each is isolated and without shared
 * skills.
 */
#include "services/server/internal/service/providerconnection/models/runtime_home.h"

#include <gtest/gtest.h>

namespace pluvo::service::providerconnection::models {
namespace {

TEST(PiRuntimeHomeTest, IsTheConfiguredHomeElseThePrivateOneOfTheWorkspace) {
  RuntimeHomeDescriptor configured = Service("/srv/pi").DescribePiRuntimeHome(Context(), "/ws");
  EXPECT_EQ(configured.pi_home, "/srv/pi");
  EXPECT_TRUE(configured.isolated);
  EXPECT_FALSE(configured.shared_skills);
  // The workspace path is deliberately untidy: "/ws/./a/.." must resolve to "/ws" before the
  // private path is appended.
  RuntimeHomeDescriptor fallback = Service().DescribePiRuntimeHome(Context(), "/ws/./a/..");
  EXPECT_EQ(fallback.pi_home, "/ws/.quorvel-pluvo/runtime/agents/pi");
  EXPECT_TRUE(fallback.isolated);
  EXPECT_FALSE(fallback.shared_skills);
}

}  // namespace
}  // namespace pluvo::service::providerconnection::models
