#include "packages/runtime/catalog/open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::catalog {
namespace {

namespace fs = std::filesystem;

void PutFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(OpenRuntime, RefusesBadLimitsThenABadCatalogBeforeMakingAnyDirectory) {
  testsupport::TempDir dir;
  PutFile(dir.Join("catalog/a/project.json"), R"({"id":"b"})");
  PutFile(dir.Join("catalog/a/adapter.json"), "{}");
  struct Case {
    handle::RetentionPolicy retention;
    std::string want;
  };
  const Case cases[] = {
      {{.max_log_bytes = -1}, "retention limits cannot be negative"},
      {{}, R"(load catalog: catalog directory "a" declares id "b")"},
  };
  for (const Case& c : cases) {
    Result<OpenedRuntime> opened = OpenRuntime({.workspace_dir = dir.Join("rt"),
                                                .catalog_dir = dir.Join("catalog"),
                                                .retention = c.retention});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(dir.Join("rt")));
  }
}

TEST(OpenRuntime, OpensWithTheLoadedCatalog) {
  testsupport::TempDir dir;
  PutFile(dir.Join("catalog/a/project.json"),
          R"({"id":"a","runtimeProjectId":"a","name":"A","version":"1","repository":"/src/a",)"
          R"("kind":"stdio-tool","entryAction":"run"})");
  PutFile(dir.Join("catalog/a/adapter.json"), R"({"actions":{"run":{"executable":"a"}}})");
  Result<OpenedRuntime> opened =
      OpenRuntime({.workspace_dir = dir.Join("rt"), .catalog_dir = dir.Join("catalog")});
  PLUVO_ASSERT_OK(opened);
  Result<std::vector<CatalogProject>> listed =
      ListCatalogProjects(*opened->runtime, *opened->catalog, Context::Background());
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "a");
  EXPECT_TRUE(opened->operations->ListInstallations().empty());
  opened->operations.reset();
  PLUVO_EXPECT_OK(opened->runtime->Close());
}

// A run log last written eight days ago, past the default retention of a week.
void PutOldRunLog(const std::string& path) {
  PutFile(path, "old output");
  const timespec old[2] = {{.tv_sec = ::time(nullptr) - 8 * 86400, .tv_nsec = 0},
                           {.tv_sec = ::time(nullptr) - 8 * 86400, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

TEST(OpenRuntime, PrunesOldDiagnosticsAtOpenAndAtClose) {
  testsupport::TempDir dir;
  {
    Result<std::unique_ptr<handle::Runtime>> plain =
        handle::Runtime::Open({.workspace_dir = dir.Join("rt")});
    PLUVO_ASSERT_OK(plain);
    PLUVO_ASSERT_OK(
        (*plain)->state().CreateProject(Context::Background(), {.id = "demo",
                                                                .repository = "/src/demo",
                                                                .ecosystem = "python",
                                                                .state = "ready",
                                                                .relative_dir = "projects/demo",
                                                                .data_relative_dir = "data/demo",
                                                                .spec_json = "{}"}));
    PLUVO_ASSERT_OK((*plain)->Close());
  }
  const std::string runs = dir.Join("rt/projects/demo/runs/");
  const std::string first = runs + "20260101T000000.000000000Z-0123456789abcdef/logs/stdout.log";
  const std::string second = runs + "20260102T000000.000000000Z-0123456789abcdef/logs/stdout.log";
  PutOldRunLog(first);
  Result<OpenedRuntime> opened = OpenRuntime({.workspace_dir = dir.Join("rt")});
  PLUVO_ASSERT_OK(opened);
  EXPECT_FALSE(fs::exists(first));
  PutOldRunLog(second);
  opened->operations.reset();
  PLUVO_ASSERT_OK(opened->runtime->Close());
  EXPECT_FALSE(fs::exists(second));
}

}  // namespace
}  // namespace pluvo::runtime::catalog
