/*
 * Drives key loading against real files in a temporary directory, with environment variables taken
 * from a map so that the settings of the machine running the tests play no part. A box does not
 * give out its key, so two boxes are compared by sealing with one and opening with the other. The
 * tests go from first use and reuse through racing creators and refused files to the choice
 * between the environment and a key file.
 */
#include "services/server/internal/platform/secretbox/key_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::platform::secretbox {
namespace {

class KeySourceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  // The lambda holds its own copy of vars and so stays valid after this call returns. A variable
  // set to the empty text is handed back as such, which lets a case tell empty from missing.
  static EnvLookup EnvOf(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  static mode_t ModeOf(const std::string& path) {
    // lstat reports on the entry itself, not on what a link points to. The mask drops the file
    // type and keeps the permission bits, so the result compares directly with 0600 or 0700.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Whether a value sealed by a opens with b: the two hold the same key.
  static bool SameKey(const SecretBox& a, const SecretBox& b) {
    // The context has to be the same on both sides, or Open would fail even with equal keys.
    auto sealed = a.Seal("probe", "ctx");
    return sealed.ok() && b.Open(*sealed, "ctx").ok();
  }

  testsupport::TempDir temp_{"secretbox"};
  std::string dir_;
};

TEST_F(KeySourceTest, CreatesPrivateKeyFileOnceAndReusesIt) {
  // Neither config nor quorvel-pluvo exists yet, so the load has to make both directories.
  std::string path = dir_ + "/config/quorvel-pluvo/secrets.key";
  auto first = LoadOrCreateKeyFile(path);
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir_ + "/config/quorvel-pluvo"), 0700);
  std::string content = ReadFile(path);
  // Creation writes a line end after the digits; trimming leaves the 64 digits alone.
  EXPECT_EQ(strings::TrimSpace(content).size(), 64u);

  auto second = LoadOrCreateKeyFile(path);
  PLUVO_ASSERT_OK(second);
  EXPECT_TRUE(SameKey(**first, **second));
  // Unchanged bytes show that the second load only read the file.
  EXPECT_EQ(ReadFile(path), content);

  // No temporary files stay behind.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/config/quorvel-pluvo")) {
    (void)e;
    ++entries;
  }
  // The one entry is the key file; the temporary name is unlinked once the link has been tried.
  EXPECT_EQ(entries, 1u);
}

TEST_F(KeySourceTest, ConcurrentFirstUsesAgreeOnOneKey) {
  std::string path = dir_ + "/race/secrets.key";
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const SecretBox>> boxes(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The destructor of jthread joins, so leaving this block waits for every thread, and the
    // results can then be read without a lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto box = LoadOrCreateKeyFile(path);
        if (box.ok()) {
          // Each thread writes only to slot i of vectors sized beforehand, so no two threads touch
          // the same element.
          boxes[i] = *box;
        } else {
          errors[i] = box.error().Message();
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(boxes[i]) << errors[i];
    EXPECT_TRUE(SameKey(*boxes[0], *boxes[i])) << i;
  }
}

TEST_F(KeySourceTest, MalformedKeyFileIsRefusedAndKept) {
  std::string path = dir_ + "/secrets.key";
  // Four ways to be malformed: characters that are not hexadecimal, one digit too few, a file over
  // the 4096 byte limit that is refused before it is read, and an empty file.
  for (const std::string& content :
       {std::string("not a key\n"), std::string(63, 'a'), std::string(10000, 'a'), std::string()}) {
    {
      std::ofstream out(path, std::ios::trunc);
      out << content;
    }
    auto box = LoadOrCreateKeyFile(path);
    ASSERT_FALSE(box.ok()) << content.size();
    EXPECT_EQ(ReadFile(path), content);
    // The message must not quote the start of the file, which could be part of a key. Empty
    // content is left out because every string contains the empty text.
    if (!content.empty()) {
      EXPECT_FALSE(strings::Contains(box.error().Message(), content.substr(0, 9)));
    }
  }
}

TEST_F(KeySourceTest, SymbolicLinkAndDirectoryAreRefused) {
  // The target holds a well-formed key, so the refusal can only come from the link: O_NOFOLLOW
  // makes the open fail with ELOOP.
  std::string target = dir_ + "/elsewhere.key";
  {
    std::ofstream out(target);
    out << std::string(64, 'a') << "\n";
  }
  std::string link = dir_ + "/secrets.key";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(LoadOrCreateKeyFile(link).ok());

  // A directory can be opened for reading, so here it is the regular file check after the open
  // that refuses.
  std::string as_dir = dir_ + "/dir.key";
  std::filesystem::create_directory(as_dir);
  EXPECT_FALSE(LoadOrCreateKeyFile(as_dir).ok());
}

TEST_F(KeySourceTest, DefaultKeyFilePath) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, and an empty one counts as not
  // set.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/quorvel-pluvo/secrets.key"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}},
       "/home/u/.config/quorvel-pluvo/secrets.key"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/quorvel-pluvo/secrets.key"},
      {{{"XDG_CONFIG_HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultKeyFilePath(EnvOf(c.env)), c.want);
  }
}

TEST_F(KeySourceTest, LoadSecretBoxPicksTheConfiguredSource) {
  const std::string hex = std::string(64, 'b');
  auto from_env = LoadSecretBox({.web_target = true, .env = EnvOf({{kSecretsKeyVariable, hex}})});
  PLUVO_ASSERT_OK(from_env);
  auto direct = SecretBox::FromHexKey(hex);
  PLUVO_ASSERT_OK(direct);
  EXPECT_TRUE(SameKey(**from_env, **direct));

  // The web target never falls back to a local file: instances share one database.
  auto web = LoadSecretBox({.web_target = true, .env = EnvOf({{"HOME", dir_}})});
  // HOME would give a usable default path, but web_target is checked before any path is looked up.
  ASSERT_FALSE(web.ok());
  EXPECT_TRUE(strings::Contains(web.error().Message(), kSecretsKeyVariable));

  // A variable that is set but malformed ends the load with an error; it does not fall through to
  // the key file.
  auto bad = LoadSecretBox({.env = EnvOf({{kSecretsKeyVariable, "xyz-secret-value"}})});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(strings::Contains(bad.error().Message(), "xyz-secret-value"));

  auto desktop = LoadSecretBox({.env = EnvOf({{"XDG_CONFIG_HOME", dir_ + "/xdg"}})});
  PLUVO_ASSERT_OK(desktop);
  EXPECT_EQ(ModeOf(dir_ + "/xdg/quorvel-pluvo/secrets.key"), 0600);
  auto again = LoadSecretBox({.env = EnvOf({{"XDG_CONFIG_HOME", dir_ + "/xdg"}})});
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(SameKey(**desktop, **again));

  // The lookup is callable but knows no variable, so the process environment is not consulted and
  // no path can be formed.
  EXPECT_FALSE(LoadSecretBox({.env = EnvOf({})}).ok());
}

}  // namespace
}  // namespace pluvo::platform::secretbox
