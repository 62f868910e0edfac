// A workspace copied or moved to another folder with the server stopped, through the real
// executable: its projects, whose registry rows hold the folder the workspace had, are found
// where the workspace is now, with their documents, trash and file-stored projects included;
// the copy's changes stay in the copy; and a project whose folder did not come along is
// listed as missing instead of being left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "services/server/cmd/pluvo-server/testing/workspace_journey.h"

namespace pluvo::cmd::moved_workspace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CallJson;
using testing::JsonAnswer;

class MovedWorkspaceTest : public testing::WorkspaceJourneyTest {
 protected:
  static bool Below(const json& project, const std::string& key, const std::string& root) {
    return project.value(key, "").rfind(root + "/", 0) == 0;
  }
};

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file-stored project as older versions left them: a manifest and a Markdown tree.
void LayOutFileStoredProject(const std::string& dir) {
  WriteFile(dir + "/project.media.json",
            json{{"schemaVersion", 2}, {"projectId", "handmade"}, {"name", "手工项目"}}.dump());
  WriteFile(dir + "/work/characters.md", "# 人物\n");
  WriteFile(dir + "/work/scenes.md", "# 场景\n");
  WriteFile(dir + "/work/episodes/ep-1.md", "# 第一集\n");
}

TEST_F(MovedWorkspaceTest, ACopiedOrMovedWorkspaceFindsItsProjectsWhereItIsNow) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "copied");
    const std::string from = dir_ + "/A/ws";
    const std::string to = dir_ + "/C-ws";
    fs::remove_all(dir_ + "/A");
    fs::remove_all(to);
    LayOutFileStoredProject(from + "/projects/handmade");

    std::string kept, changed, trashed;
    {
      Served a = Serve(from);
      ASSERT_GT(a.port, 0);
      kept = CreateProject(a.port, "夜市", 2);
      changed = CreateProject(a.port, "码头", 2);
      trashed = CreateProject(a.port, "雨巷", 2);
      ASSERT_EQ(CallJson(a.port, "DELETE", "/api/v1/projects/" + trashed).status, 200);
      Stop(a);
    }
    if (moved) {
      fs::rename(from, to);
    } else {
      CopyWorkspace(from, to);
    }
    // Counted where the copy is, not where it was.
    WriteFile(to + "/projects/handmade/work/episodes/ep-2.md", "# 第二集\n");

    Served c = Serve(to);
    ASSERT_GT(c.port, 0);
    std::map<std::string, json> listed = Projects(c.port);
    ASSERT_EQ(listed.size(), 4u) << c.child->Stderr();
    for (const std::string& id : {kept, changed}) {
      ASSERT_EQ(listed.count(id), 1u) << id;
      const json& p = listed[id];
      EXPECT_EQ(p["status"], "active") << p.dump();
      EXPECT_EQ(p["documentCount"], 2) << p.dump();
      EXPECT_TRUE(Below(p, "projectDir", to)) << p.dump();
      EXPECT_FALSE(p.contains("projectDirMissing")) << p.dump();
    }
    EXPECT_EQ(listed[trashed]["status"], "trashed") << listed[trashed].dump();
    EXPECT_TRUE(Below(listed[trashed], "trashProjectDir", to)) << listed[trashed].dump();
    EXPECT_TRUE(Below(listed[trashed], "originalProjectDir", to)) << listed[trashed].dump();
    EXPECT_EQ(listed["handmade"]["documentCount"], 4) << listed["handmade"].dump();
    EXPECT_TRUE(Below(listed["handmade"], "projectDir", to)) << listed["handmade"].dump();

    // The copy's projects are its own to change: out of its trash, into it, reconfigured.
    JsonAnswer restored = CallJson(c.port, "POST", "/api/v1/projects/" + trashed + "/restore");
    ASSERT_EQ(restored.status, 200) << restored.body.dump();
    EXPECT_EQ(restored.body["data"]["projectDir"], to + "/projects/" + trashed)
        << restored.body.dump();
    EXPECT_EQ(Projects(c.port, "active")[trashed]["documentCount"], 2);
    JsonAnswer binned = CallJson(c.port, "DELETE", "/api/v1/projects/" + changed);
    EXPECT_EQ(binned.status, 200) << binned.body.dump();
    JsonAnswer config = CallJson(c.port, "PATCH", "/api/v1/projects/" + kept + "/config",
                                 {{"overview", {{"categoryDefaults", {{"script", "复制品"}}}}}});
    EXPECT_EQ(config.status, 200) << config.body.dump();
    Stop(c);

    if (moved) continue;
    // The original saw none of it.
    Served a = Serve(from);
    ASSERT_GT(a.port, 0);
    std::map<std::string, json> original = Projects(a.port);
    EXPECT_EQ(original[changed]["status"], "active") << original[changed].dump();
    EXPECT_EQ(original[changed]["documentCount"], 2) << original[changed].dump();
    EXPECT_EQ(original[trashed]["status"], "trashed") << original[trashed].dump();
    EXPECT_EQ(original["handmade"]["documentCount"], 3) << original["handmade"].dump();
    JsonAnswer original_config = CallJson(a.port, "GET", "/api/v1/projects/" + kept + "/config");
    ASSERT_EQ(original_config.status, 200) << original_config.body.dump();
    EXPECT_FALSE(original_config.body["data"]["overview"].contains("categoryDefaults"))
        << original_config.body.dump();
    Stop(a);
  }
}

TEST_F(MovedWorkspaceTest, AProjectWhoseFolderDidNotComeAlongIsListedAsMissing) {
  const std::string from = dir_ + "/A/ws";
  const std::string to = dir_ + "/C-ws";
  std::string present, absent;
  {
    Served a = Serve(from);
    ASSERT_GT(a.port, 0);
    present = CreateProject(a.port, "夜市", 1);
    absent = CreateProject(a.port, "码头", 1);
    Stop(a);
  }
  CopyWorkspace(from, to);
  fs::remove_all(to + "/projects/" + absent);

  Served c = Serve(to);
  ASSERT_GT(c.port, 0);
  std::map<std::string, json> listed = Projects(c.port, "active");
  ASSERT_EQ(listed.size(), 2u) << c.child->Stderr();
  EXPECT_EQ(listed[absent]["projectDirMissing"], true) << listed[absent].dump();
  EXPECT_EQ(listed[absent]["projectDir"], to + "/projects/" + absent) << listed[absent].dump();
  EXPECT_EQ(listed[absent]["documentCount"], 1) << listed[absent].dump();
  EXPECT_FALSE(listed[present].contains("projectDirMissing")) << listed[present].dump();

  // Once the folder is back, the next listing finds it.
  CopyWorkspace(from + "/projects/" + absent, to + "/projects/" + absent);
  EXPECT_FALSE(Projects(c.port, "active")[absent].contains("projectDirMissing"));
  Stop(c);
}

}  // namespace
}  // namespace pluvo::cmd::moved_workspace
