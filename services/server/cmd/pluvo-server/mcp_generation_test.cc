// The application configuration of mcp generation, and the command's end when its application
// cannot start.
#include "services/server/cmd/pluvo-server/mcp_generation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/map_env.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::cmd {
namespace {

TEST(MCPGenerationConfigTest, OnlyWhatGenerationNeedsIsTakenFromTheServerConfiguration) {
  config::ServerConfig cfg;
  // The tilde is resolved with the HOME of the lookup handed in below, so the expected
  // /home/ann/studio does not depend on the account that runs the test.
  cfg.workspace_dir = "~/studio";
  cfg.app_target = std::string(config::kAppTargetWeb);
  cfg.web_origin = "https://studio.example";
  cfg.ffmpeg = {.path = "/opt/ffmpeg/bin/ffmpeg", .bin_dir = "/opt/ffmpeg/bin"};
  cfg.prompt.max_total_bytes = 4096;
  cfg.quorvel_remote_catalog = false;

  const app::Config config =
      GenerationMCPAppConfig(cfg, testsupport::MapLookup({{"HOME", "/home/ann"}}));
  EXPECT_EQ(config.workspace_dir, "/home/ann/studio");
  EXPECT_TRUE(config.web_mode);
  EXPECT_EQ(config.web_origin, "https://studio.example");
  EXPECT_EQ(config.ffmpeg_path, "/opt/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(config.ffmpeg_bin_dir, "/opt/ffmpeg/bin");
  EXPECT_EQ(config.prompt_max_total_bytes, 4096);
  EXPECT_FALSE(config.quorvel_remote_catalog);
  // Nothing of serving: the application draws its own bridge token, and no secret, edition,
  // runtime directory or online root is set.
  EXPECT_EQ(config.agent_bridge_token, "");
  EXPECT_EQ(config.agent_bridge_url, "");
  EXPECT_EQ(config.sidecar_token, "");
  EXPECT_EQ(config.runtime_workspace_dir, "");
  EXPECT_EQ(config.kolvane_base_url, "");
  EXPECT_EQ(config.model_plugin_catalog_url, "");
  EXPECT_EQ(config.build_id, "");
  // A field copied over by mistake would show up in these empty checks only if the input above set
  // it; they mainly pin the defaults that generation starts with.
  EXPECT_TRUE(config.runtime_extensions.empty());
}

TEST(MCPGenerationConfigTest, AnApplicationThatCannotStartEndsTheCommandWithItsFailure) {
  testsupport::TempDir dir;
  // A regular file stands where the workspace's parent directory should be, so nothing can be
  // created below it. Unlike a directory without write permission, this also stops a test run as
  // root.
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "not a directory";
  app::Config config;
  config.workspace_dir = blocker + "/ws";
  const std::string out_path = dir.path() + "/stdout";
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Output goes to a file so that its size can be read once the command has returned.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  Error err = RunGenerationMCP(Context::Background(), "p1", in, out, config,
                               testsupport::MapLookup({}));
  ::close(in);
  ::close(out);
  EXPECT_TRUE(err) << "the start failure is the command's";
  // An MCP client reads standard output as protocol messages, so the failure has to come back as
  // the returned Error and leave the file at 0 bytes.
  EXPECT_EQ(std::filesystem::file_size(out_path), 0u) << "standard output carries no error text";
}

}  // namespace
}  // namespace pluvo::cmd
