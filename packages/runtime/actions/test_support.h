// Helpers of the action and service tests: a runtime directory opened over the process
// supervisor's stand-in, and a fixture project installed from a local directory through the
// install pipeline with the adapter a test declares.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/runtime.h"
#include "packages/runtime/install/pipeline.h"
#include "packages/runtime/install/test_support.h"
#include "packages/runtime/records/adapter.h"

namespace pluvo::runtime::actions::test {

inline records::Command Sh(std::string script, std::string cwd = "") {
  return {.executable = "/bin/sh", .args = {"-c", std::move(script), "sh"}, .cwd = std::move(cwd)};
}

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (rt_) {
      PLUVO_EXPECT_OK(rt_->Close());
    }
  }
  void Open(handle::Config config = {}) {
    const std::string compose = dir_.Join("process-compose");
    if (!std::filesystem::exists(compose)) {
      install::test::WriteText(compose, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                                        "/fake-process-compose.py' \"$@\"\n");
      std::filesystem::permissions(compose, std::filesystem::perms::owner_all);
    }
    config.workspace_dir = dir_.Join("rt");
    if (config.process_compose_binary.empty()) config.process_compose_binary = compose;
    auto opened = handle::Runtime::Open(std::move(config));
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
  }
  // Installs a native project "demo" (or id) from a small local source tree.
  records::Project Install(records::Adapter adapter, std::string id = "demo") {
    const std::string source = dir_.Join("source-" + id);
    std::filesystem::create_directories(source);
    install::test::WriteText(source + "/.tool-versions", "python 3.12\n");
    auto installed = install::InstallRepository(*rt_, Context::Background(),
                                                {.id = std::move(id),
                                                 .repository = source,
                                                 .environment = "native",
                                                 .install = std::vector<records::Command>{},
                                                 .adapter = std::move(adapter)});
    EXPECT_TRUE(installed.ok()) << installed.error().Message();
    return installed.ok() ? *installed : records::Project{};
  }

  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
};

}  // namespace pluvo::runtime::actions::test
