// A user home and a pi home in a temporary directory, with helpers to lay out skill
// directories, links and files for the inventory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentskill/service.h"

namespace pluvo::service::agentskill::testing {

// Lays out a throwaway home on disk and runs a real Service against it, so a test drives the
// actual scan instead of a fake. A test builds skills and links under Shared() or PiHome(), may
// set pi_env_, then calls Make and MustList and searches the response. Since the options read
// pi_env_ through the fixture, a service made here must not outlive it.
class SkillHomeTest : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.Join("home"); }
  std::string PiHome() const { return Home() + "/.pi/agent"; }
  std::string Shared() const { return Home() + "/.agents/skills"; }

  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The target is stored as given, so a relative one resolves from the link's own directory. A
  // failed ASSERT leaves this helper but not the calling test.
  static void Link(const std::string& target, const std::string& link) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  // A skill directory with a SKILL.md naming it.
  static void Skill(const std::string& dir, const std::string& name,
                    const std::string& description = "d") {
    Write(dir + "/SKILL.md",
          "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
  }

  ServiceOptions Options() {
    ServiceOptions options;
    options.home_dir = [home = Home()]() -> Result<std::string> { return home; };
    // Reads pi_env_ at each lookup, so setting it after Make still affects the next scan; while it
    // is nullopt the scan falls back to PiHome().
    options.lookup_env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "PI_CODING_AGENT_DIR") return pi_env_;
      return std::nullopt;
    };
    options.now = [] { return Time::FromUnix(1700000000); };
    return options;
  }
  Service Make() { return NewServiceWithOptions(dir_.Join("workspace"), Options()); }

  ListResponse MustList(const Service& service) {
    Result<ListResponse> list = service.List(ctx_);
    EXPECT_TRUE(list.ok()) << list.error().Message();
    return list.ok() ? *list : ListResponse{};
  }
  // The result points into list and is valid only as long as list is; null means no skill has that
  // name.
  static const SkillSummary* Named(const ListResponse& list, const std::string& name) {
    for (const SkillSummary& s : list.skills) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
  static std::vector<std::string> IssueTexts(const ListResponse& list) {
    std::vector<std::string> out;
    if (!list.issues) return out;
    for (const Issue& i : *list.issues) {
      out.push_back(i.code + " " + i.message + " " + i.source + " " + i.display_path);
    }
    return out;
  }

  Context ctx_;
  testsupport::TempDir dir_;
  std::optional<std::string> pi_env_;
};

}  // namespace pluvo::service::agentskill::testing
