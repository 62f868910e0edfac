// The custom compatible API connector installed into a workspace as the official catalog would
// install it, for the tests of the executable that save model connection profiles.
//
//   ASSERT_NO_FATAL_FAILURE(InstallCustomAPIConnector(Workspace()));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/modelplugins/package_fixtures.h"
#include "services/server/internal/service/modelplugins/service.h"

namespace pluvo::cmd::testing {

inline void InstallCustomAPIConnector(const std::string& workspace) {
  namespace mp = ::pluvo::service::modelplugins;
  std::unique_ptr<mp::Service> plugins = mp::NewRegistry(workspace, "", false, {});
  PLUVO_ASSERT_OK(plugins->Bind([](const mp::Installation&) { return Error(); }));
  const std::string manifest =
      mp::testing::ReadText(std::string(PLUVO_CMD_TESTDATA) + "/custom-api-manifest.json");
  ASSERT_FALSE(manifest.empty());
  PLUVO_ASSERT_OK(
      plugins
          ->Install(mp::testing::WriteZip({{.name = "manifest.json", .data = manifest}}),
                    mp::kSourceOfficial, nullptr, mp::InstallKind::kNew)
          .error());
}

}  // namespace pluvo::cmd::testing
