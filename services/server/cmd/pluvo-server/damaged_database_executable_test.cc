// A workspace whose database file was emptied (a full disk, a broken copy) or damaged, through
// the real executable: serve refuses the file instead of starting over it as a new database,
// health and the start-up line say which file and why, the refusal lasts while the file is
// as it was, and once the file is restored the projects are back with their documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/workspace_journey.h"

namespace pluvo::cmd::damaged_database {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CallJson;
using testing::Child;
using testing::JsonAnswer;
using namespace std::chrono_literals;

class DamagedDatabaseTest : public testing::WorkspaceJourneyTest {};

// What the file becomes.
enum class Damage { kEmptied, kOverwritten };

void Damaged(const std::string& path, Damage damage) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (damage == Damage::kOverwritten) out << std::string(8192, 'x');
}

TEST_F(DamagedDatabaseTest, ARefusedDatabaseIsNamedInHealthUntilTheFileIsRestored) {
  const std::string db_dir = Workspace() + "/.quorvel-pluvo/db";
  struct Case {
    const char* name;
    const char* file;
    Damage damage;
    // Both halves of what health says, each naming the file.
    std::string zh, en;
  };
  const Case cases[] = {
      {"an emptied workspace database", "app.db", Damage::kEmptied, "数据库文件为空（0 字节）",
       "The database file is empty (0 bytes)"},
      {"an emptied settings database", "settings.db", Damage::kEmptied, "数据库文件为空（0 字节）",
       "The database file is empty (0 bytes)"},
      {"an overwritten workspace database", "app.db", Damage::kOverwritten, "数据库无法打开：",
       "The database could not be opened: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Workspace());
    std::string project;
    {
      Served first = Serve(Workspace());
      ASSERT_GT(first.port, 0);
      project = CreateProject(first.port, "夜市", 3);
      Stop(first);
    }
    const std::string file = db_dir + "/" + c.file;
    const std::string kept = dir_ + "/kept.db";
    fs::remove(kept);
    fs::copy_file(file, kept);
    Damaged(file, c.damage);

    // Twice: a refused start leaves the file as it found it, so the next one refuses too.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Served refused = Serve(Workspace());
      ASSERT_GT(refused.port, 0);
      json health = Health(refused.port);
      ASSERT_TRUE(health.is_object()) << refused.child->Stderr();
      EXPECT_EQ(health["code"], 503);
      EXPECT_EQ(health["data"]["ready"], false);
      const std::string message = health.value("message", "");
      EXPECT_NE(message.find(c.zh), std::string::npos) << message;
      EXPECT_NE(message.find(c.en), std::string::npos) << message;
      EXPECT_NE(message.find(file), std::string::npos) << message;
      JsonAnswer listed = CallJson(refused.port, "GET", "/api/v1/projects");
      EXPECT_EQ(listed.status, 503) << listed.body.dump();
      // The start-up line names the file too.
      std::optional<std::string> err =
          refused.child->WaitForStderr("server application is not ready", 10s);
      ASSERT_TRUE(err.has_value()) << refused.child->Stderr();
      EXPECT_NE(err->find(file), std::string::npos) << *err;
      Stop(refused);
    }

    fs::remove(file);
    fs::copy_file(kept, file);
    Served restored = Serve(Workspace());
    ASSERT_GT(restored.port, 0);
    std::map<std::string, json> projects = Projects(restored.port);
    ASSERT_EQ(projects.count(project), 1u) << restored.child->Stderr();
    EXPECT_EQ(projects[project]["documentCount"], 3) << projects[project].dump();
    Stop(restored);
  }
}

// The desktop shell starts serve in sidecar mode, where a start that fails ends the process:
// it ends with the file's name on its last line and no readiness line.
TEST_F(DamagedDatabaseTest, InSidecarModeAnEmptiedDatabaseEndsTheProcessNamingIt) {
  {
    Served first = Serve(Workspace());
    ASSERT_GT(first.port, 0);
    Stop(first);
  }
  const std::string file = Workspace() + "/.quorvel-pluvo/db/app.db";
  Damaged(file, Damage::kEmptied);
  Child child({"--workspace", Workspace()},
              Env({"QUORVEL_SIDECAR_MODE=1", "QUORVEL_SIDECAR_TOKEN=" + std::string(32, 'k')}));
  std::optional<int> status = child.Wait(30s);
  ASSERT_TRUE(status.has_value()) << child.Stderr();
  EXPECT_EQ(testing::ExitCode(*status), 1) << child.Stderr();
  EXPECT_EQ(child.Stdout().find("QUORVEL_SIDECAR_READY"), std::string::npos) << child.Stdout();
  std::string err = child.Stderr();
  ASSERT_FALSE(err.empty());
  err.pop_back();
  const std::string last = err.substr(err.rfind('\n') + 1);
  EXPECT_NE(last.find(file), std::string::npos) << child.Stderr();
  EXPECT_NE(last.find("empty (0 bytes)"), std::string::npos) << child.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::damaged_database
