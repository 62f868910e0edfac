#include "packages/runtime/catalog/open.h"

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

}  // namespace
}  // namespace pluvo::runtime::catalog
