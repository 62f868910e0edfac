#include "services/server/internal/service/runtimemanager/catalog/trees.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::service::runtimemanager::catalog {
namespace {

namespace fs = std::filesystem;

void WriteTreeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Names(const Result<std::vector<TreeEntry>>& entries) {
  std::vector<std::string> out;
  if (!entries.ok()) return {"error: " + entries.error().Message()};
  for (const TreeEntry& e : *entries) out.push_back(e.name + (e.directory ? "/" : ""));
  return out;
}

TEST(CatalogTreesTest, TheRootCatalogHoldsOnlyTheTwoDownloadSourceDocuments) {
  Result<std::shared_ptr<const Tree>> root = FS();
  PLUVO_ASSERT_OK(root);
  Result<std::shared_ptr<const Tree>> merged = Merge({*root});
  PLUVO_ASSERT_OK(merged);
  EXPECT_EQ(Names((*merged)->ReadDir(".")),
            (std::vector<std::string>{"download-sources.json", "runtime-source-settings.json"}));
  Result<std::string> sources = (*merged)->ReadFile("download-sources.json");
  PLUVO_ASSERT_OK(sources);
  Result<json::Value> doc = json::Parse(*sources);
  PLUVO_ASSERT_OK(doc);
  EXPECT_EQ(Names((*root)->ReadDir("comfyui")),
            std::vector<std::string>{"error: readdir comfyui: file does not exist"});
}

TEST(CatalogTreesTest, AMergedTreeSendsEachNameToTheOneSourceThatHasIt) {
  testsupport::TempDir dir;
  WriteTreeFile(dir.Join("a/comfyui/project.json"), "{\"id\":\"comfyui\"}");
  WriteTreeFile(dir.Join("b/whisper/project.json"), "{\"id\":\"whisper\"}");
  WriteTreeFile(dir.Join("c/comfyui/project.json"), "{}");
  WriteTreeFile(dir.Join("d/download-sources.json"), "{}");
  PLUVO_ASSERT_OK(FS());
  std::shared_ptr<const Tree> root = *FS();
  Result<std::shared_ptr<const Tree>> merged =
      Merge({root, DirectoryTree(dir.Join("a")), DirectoryTree(dir.Join("b"))});
  PLUVO_ASSERT_OK(merged);
  const Tree& tree = **merged;
  EXPECT_EQ(Names(tree.ReadDir(".")),
            (std::vector<std::string>{"comfyui/", "download-sources.json",
                                      "runtime-source-settings.json", "whisper/"}));
  EXPECT_EQ(Names(tree.ReadDir("whisper")), std::vector<std::string>{"project.json"});
  Result<std::string> project = tree.ReadFile("comfyui/project.json");
  PLUVO_ASSERT_OK(project);
  EXPECT_EQ(*project, "{\"id\":\"comfyui\"}");

  struct Case {
    std::string name;
    std::string want;
    Error kind;
  };
  const Case cases[] = {
      {"comfyui/../whisper/project.json", "open comfyui/../whisper/project.json: invalid argument",
       kErrInvalidPath},
      {"/comfyui/project.json", "open /comfyui/project.json: invalid argument", kErrInvalidPath},
      {"missing/project.json", "open missing/project.json: file does not exist", kErrNotExist},
  };
  for (const Case& c : cases) {
    Result<std::string> read = tree.ReadFile(c.name);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().Message(), c.want);
    EXPECT_TRUE(Is(read.error(), c.kind)) << c.name;
  }
  EXPECT_EQ(Names(tree.ReadDir("a/./b")),
            std::vector<std::string>{"error: readdir a/./b: invalid argument"});

  struct Conflict {
    std::vector<std::shared_ptr<const Tree>> sources;
    std::string want;
  };
  const Conflict conflicts[] = {
      {{DirectoryTree(dir.Join("a")), DirectoryTree(dir.Join("c"))},
       "catalog resource conflict: comfyui"},
      {{root, DirectoryTree(dir.Join("d"))}, "catalog resource conflict: download-sources.json"},
      {{}, "catalog source missing"},
  };
  for (const Conflict& c : conflicts) {
    Result<std::shared_ptr<const Tree>> failed = Merge(c.sources);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace pluvo::service::runtimemanager::catalog
