// The skill inventory and the pack skills as the served application assembles them: the
// user's shared skills listed with stable ids, the legacy skills copied once into the pi home
// of the workspace, and the pack skill routes refusing bad documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "services/server/internal/app/app_test_support.h"

namespace pluvo::app {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, which can invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes a small skill with only frontmatter. The stream is a temporary, so the file is flushed
// and closed when the statement ends, before a server reads it.
void WriteSkill(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\n";
}

class SkillAppTest : public testing::AppTest {
 protected:
  // Sends PUT with the body as markdown; any other method name becomes a DELETE and the body is
  // dropped.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
    httplib::Client client = Client();
    httplib::Result res =
        method == "PUT" ? client.Put(path, body, "text/markdown") : client.Delete(path);
    // A transport failure comes back as status 0, which fails the caller's status check instead of
    // dereferencing an empty result.
    if (!res) return {0, nullptr};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }
};

TEST_F(SkillAppTest, ServesTheInventoryAfterMigratingLegacySkillsOnce) {
  ScopedEnv home("HOME", dir_ + "/home");
  ScopedEnv codex("CODEX_HOME", dir_ + "/codex");
  WriteSkill(dir_ + "/home/.agents/skills/demo", "demo");
  WriteSkill(dir_ + "/codex/skills/foo", "foo");
  const std::string migrated =
      dir_ + "/workspace/.quorvel-pluvo/runtime/agents/pi/skills/imported-legacy";

  Application& app = Serve(BaseConfig());
  PLUVO_ASSERT_OK(app.Start(Context::Background()));
  EXPECT_TRUE(std::filesystem::exists(migrated + "/.migration-policy.json"));
  EXPECT_TRUE(std::filesystem::exists(migrated + "/foo/SKILL.md"));

  auto [status, list] = Get("/api/v1/pi-skills");
  ASSERT_EQ(status, 200) << list.dump();
  const nlohmann::json* demo = nullptr;
  // Bound by reference, so demo points into list itself and stays valid as long as list does; a
  // copied loop variable would leave it dangling.
  for (const nlohmann::json& s : list["data"]["skills"]) {
    if (s["name"] == "demo") demo = &s;
  }
  // Stops the test here, because the next checks dereference the pointer.
  ASSERT_NE(demo, nullptr) << list.dump();
  // Checks the shape of the id, "csk_" and 32 lowercase hex digits, not its value.
  EXPECT_TRUE(std::regex_match((*demo)["id"].get<std::string>(), std::regex("^csk_[0-9a-f]{32}$")));
  EXPECT_EQ((*demo)["source"], "user_shared");
  auto missing = Get("/api/v1/pi-skills/nope");
  EXPECT_EQ(missing.first, 404);
  EXPECT_EQ(missing.second["message"], "Pi Skill 不存在");

  // The path names the skill "a" and the frontmatter says "b"; the refusal has to quote both.
  auto mismatch = Call("PUT", "/api/v1/skills/a", "---\nname: b\ndescription: d\n---\nx\n");
  EXPECT_EQ(mismatch.first, 400);
  EXPECT_EQ(mismatch.second["message"], R"(invalid skill: frontmatter name "b" must match "a")");
  // Call's default body is empty, which has its own message, distinct from the frontmatter one.
  auto empty = Call("PUT", "/api/v1/skills/a");
  EXPECT_EQ(empty.first, 400);
  EXPECT_EQ(empty.second["message"], "skill markdown is required");
  auto gone = Call("DELETE", "/api/v1/skills/nope");
  EXPECT_EQ(gone.first, 404);
  EXPECT_TRUE(gone.second["message"].get<std::string>().starts_with("skill not found"))
      << gone.second.dump();
  PLUVO_ASSERT_OK(app.Close(Context::Background()));

  // A second start changes nothing, even though the legacy tree changed.
  const auto written = std::filesystem::last_write_time(migrated + "/.migration-policy.json");
  // Gives a repeated migration something new to copy. The checks below then catch both a copied
  // "later" skill and a rewritten policy file, the latter by its modification time.
  WriteSkill(dir_ + "/codex/skills/later", "later");
  // Works on the same dir_ as the first application, which has been closed by now, and so finds
  // the files the first start left.
  Application& again = Serve(BaseConfig());
  PLUVO_ASSERT_OK(again.Start(Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(migrated + "/later"));
  EXPECT_EQ(std::filesystem::last_write_time(migrated + "/.migration-policy.json"), written);
  PLUVO_ASSERT_OK(again.Close(Context::Background()));
}

}  // namespace
}  // namespace pluvo::app
