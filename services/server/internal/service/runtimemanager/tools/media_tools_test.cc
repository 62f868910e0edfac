// The media tools over the real ffmpeg and ffprobe: which candidate wins, the runtime use
// a plug-in tool's command runs in, and the environment of agent tool processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/map_env.h"
#include "services/server/internal/service/runtimemanager/tools/tools_test_support.h"

namespace pluvo::service::runtimemanager::runtimetools {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;

// Links to the real programs in dir, named as given.
void LinkTool(const std::string& dir, const std::string& name, const std::string& program) {
  fs::create_directories(dir);
  // Creating a link that already exists throws, so a test may link each name only once per
  // directory.
  fs::create_symlink("/usr/bin/" + program, dir + "/" + name);
}

std::string ResolvedText(const Result<std::string>& got, const std::string& root) {
  if (!got.ok()) return "error: " + got.error().Message();
  std::string path = *got;
  // The temporary directory's path is not known in advance, so it is replaced by a marker that the
  // tables can spell out.
  if (path.starts_with(root)) path = "<root>" + path.substr(root.size());
  return path;
}

TEST(RuntimeAgentMediaTools, ConfiguredCandidatesComeFirstAndPathIsTheFallback) {
  // The first PATH entry does not exist, so finding a tool also shows that the search carries on
  // past it.
  ToolsFixture f(testsupport::MapLookup({{"PATH", "/nonexistent:/usr/bin"}}));
  const std::string root = f.dir.path();
  LinkTool(root + "/pair", "ffmpeg", "ffmpeg");
  LinkTool(root + "/pair", "ffprobe", "ffprobe");
  // This makes bin/ffprobe a directory with the program inside, so the direct candidate
  // bin/ffprobe is unusable and only bin/ffprobe/ffprobe can win.
  LinkTool(root + "/bin/ffprobe", "ffprobe", "ffprobe");  // the tool's own subdirectory
  LinkTool(root + "/bin", "ffmpeg", "ffmpeg");
  fs::create_directories(root + "/dirs/ffmpeg");  // a directory named like the tool
  fs::create_directories(root + "/plain");        // a file without execute bits
  testing::WriteText(root + "/plain/ffmpeg", "#!/bin/sh\n");
  ::chmod((root + "/plain/ffmpeg").c_str(), 0644);

  struct Case {
    std::string ffmpeg_path;
    std::string ffmpeg_dir;
    std::string ffmpeg;
    std::string ffprobe;
  };
  // The first case has blanks around the path and finds ffprobe beside ffmpeg. In the third,
  // plain/ffmpeg has no execute bit and plain/ffprobe does not exist, so both tools come from
  // ffmpeg_dir. In the fourth, the configured path is a directory and no ffmpeg_dir is set, which
  // leaves PATH.
  const Case cases[] = {
      {" " + root + "/pair/ffmpeg ", "", "<root>/pair/ffmpeg", "<root>/pair/ffprobe"},
      {"", root + "/bin", "<root>/bin/ffmpeg", "<root>/bin/ffprobe/ffprobe"},
      {root + "/plain/ffmpeg", root + "/bin", "<root>/bin/ffmpeg", "<root>/bin/ffprobe/ffprobe"},
      {root + "/dirs/ffmpeg", "", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
      {"", "", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg_path + " | " + c.ffmpeg_dir);
    f.Configure({.ffmpeg_path = c.ffmpeg_path, .ffmpeg_dir = c.ffmpeg_dir});
    EXPECT_EQ(ResolvedText(f.service->ResolveAgentToolPath("ffmpeg"), root), c.ffmpeg);
    EXPECT_EQ(ResolvedText(f.service->ResolveAgentToolPath("ffprobe"), root), c.ffprobe);
  }

  // Nothing configured is usable and the search path has neither.
  ToolsFixture bare(testsupport::MapLookup({{"PATH", root + "/plain:" + root + "/dirs"}}));
  // The search path does contain two things called ffmpeg, a file without execute bits and a
  // directory. Neither may count as found.
  EXPECT_EQ(ResolvedText(bare.service->ResolveAgentToolPath("ffmpeg"), root),
            "error: resolving ffmpeg: exec: \"ffmpeg\": executable file not found in $PATH");
  EXPECT_EQ(ResolvedText(bare.service->ResolveAgentToolPath("ffprobe"), root),
            "error: resolving ffprobe: exec: \"ffprobe\": executable file not found in $PATH");
}

TEST(RuntimeAgentMediaTools, AcquiredToolRunsInsideARuntimeUse) {
  ToolsFixture f(testsupport::MapLookup({{"PATH", "/usr/bin"}}));
  Result<plugintoolhost::MediaTool> unknown = f.service->AcquireMediaTool(Context(), "sox");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown media command");

  Result<plugintoolhost::MediaTool> probe = f.service->AcquireMediaTool(Context(), "ffprobe");
  PLUVO_ASSERT_OK(probe);
  EXPECT_EQ(probe->path, "/usr/bin/ffprobe");
  // The command starts under the context of the use, not that of the test, as a plug-in tool's
  // command would.
  Result<std::unique_ptr<Subprocess>> run = Subprocess::Start(
      probe->ctx, {.path = probe->path, .args = {"-version"}, .env = {"PATH=/usr/bin:/bin"}});
  PLUVO_ASSERT_OK(run);
  Result<std::optional<std::string>> first = (*run)->ReadLine(1 << 16);
  PLUVO_ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->starts_with("ffprobe version")) << **first;
  EXPECT_TRUE((*run)->AwaitExit(std::chrono::milliseconds(-1)));
  EXPECT_EQ((*run)->Close(), 0);

  // Closing the manager ends the use's context and waits for its release.
  std::thread closing([&] { PLUVO_EXPECT_OK(f.manager->Close(Context::Background())); });
  // The context has to end before release is called, which shows that Close itself cancels it.
  // Close runs on its own thread because calling it here would block before the release below.
  EXPECT_TRUE(testsupport::Eventually([&] { return probe->ctx.Done(); }));
  probe->release();
  // After the join the manager is fully closed. The next request uses a valid tool name, so its
  // refusal comes from beginning the runtime use and not from the name check.
  closing.join();
  Result<plugintoolhost::MediaTool> refused = f.service->AcquireMediaTool(Context(), "ffmpeg");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), access::kErrUnavailable)) << refused.error().Message();
}

TEST(RuntimeAgentMediaTools, ToolProcessEnvironmentPutsToolDirectoriesFirstOnce) {
  testsupport::TempDir dir;
  const std::string root = dir.path();
  LinkTool(root + "/tools", "ffmpeg", "ffmpeg");
  LinkTool(root + "/tools", "ffprobe", "ffprobe");
  LinkTool(root + "/probe-only", "ffprobe", "ffprobe");

  struct Case {
    std::string name;
    std::string ffmpeg_path;
    std::string ffmpeg_dir;
    std::optional<std::string> base;
    std::map<std::string, std::string> want;
  };
  // In the first case both tools yield root/tools, which is kept once. " /opt/bin" is trimmed and
  // kept, while "tools/", "/opt/bin/", the empty entry and "/./tools" are dropped, leaving
  // root/tools:/opt/bin. In the second, ffprobe is missing beside the configured ffmpeg and comes
  // from ffmpeg_dir. The third returns nothing although a base is given.
  const std::vector<Case> cases = {
      {"both tools, the base given",
       root + "/tools/ffmpeg",
       "",
       " /opt/bin: " + root + "/tools/:/opt/bin/::" + root + "/./tools",
       {{"QUORVEL_AGENT_FFMPEG_PATH", root + "/tools/ffmpeg"},
        {"QUORVEL_AGENT_FFPROBE_PATH", root + "/tools/ffprobe"},
        {"PATH", root + "/tools:/opt/bin"}}},
      {"only ffprobe resolves, the server's PATH as base",
       root + "/missing/ffmpeg",
       root + "/probe-only",
       std::nullopt,
       {{"QUORVEL_AGENT_FFPROBE_PATH", root + "/probe-only/ffprobe"},
        {"PATH", root + "/probe-only:/sbin"}}},
      {"neither resolves", root + "/missing/ffmpeg", root + "/missing", "/usr/bin", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's PATH leaves out /usr/bin, where the real programs are; otherwise the fallback
    // would find them and the missing tools would resolve.
    ToolsFixture f(testsupport::MapLookup({{"PATH", "/sbin"}}));
    f.Configure({.ffmpeg_path = c.ffmpeg_path, .ffmpeg_dir = c.ffmpeg_dir});
    EXPECT_EQ(f.service->AgentToolProcessEnv(c.base), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::runtimetools
