// The start errors earlier modules recorded keep serve from being ready.
#include <gtest/gtest.h>

#include <string>

#include "services/server/internal/app/assembly.h"

namespace pluvo::app {
namespace {

TEST(InitializationErrorTest, JoinsTheRecordedStartErrorsOnePerLine) {
  ApplicationAssembly assembly(Config{}, Context::Background());
  assembly.agent_init_err = Errorf("agent engine did not start");
  EXPECT_EQ(assembly.InitializationError().Message(),
            "workspace state service is nil\nagent engine did not start");
}

}  // namespace
}  // namespace pluvo::app
