/*
 * Checks the merging order, the exact validation messages and the directories really created on
 * disk. The source tests work on settings in memory, while the directory test uses a temporary
 * directory and reads the results back with stat. Messages are compared in full wherever the text
 * does not depend on the system, so a change of wording in the validators has to be made here too.
 */
#include "packages/runtime/records/sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::records {
namespace {

using handle::CatalogInstallationSettings;
using handle::CatalogSourceSet;

TEST(CatalogSourcesTest, PrimaryFirstThenNewFallbackAddresses) {
  CatalogInstallationSettings s;
  // The repeated first address must collapse here, whereas the repeated mirror below must survive:
  // repository lists are deduplicated throughout, primary mirror lists are kept as given.
  s.primary.repository_urls = {"https://a/first", "https://a/second", "https://a/first"};
  s.primary.engine_download_base_urls = {{"mise", {"https://m/1", "https://m/1", "https://m/2"}}};
  s.fallback =
      CatalogSourceSet{.repository_urls = {"https://a/second", "https://a/third"},
                       .engine_download_base_urls = {{"mise", {"https://m/2", "https://m/3"}},
                                                     {"process-compose", {"https://p/1"}}}};
  EXPECT_EQ(CatalogRepositoryURLs(s),
            (std::vector<std::string>{"https://a/first", "https://a/second", "https://a/third"}));
  const auto engines = CatalogEngineDownloadBaseURLs(s);
  EXPECT_EQ(engines.at("mise"),
            (std::vector<std::string>{"https://m/1", "https://m/1", "https://m/2", "https://m/3"}));
  // Only the fallback names this engine, so its list is taken over whole.
  EXPECT_EQ(engines.at("process-compose"), std::vector<std::string>{"https://p/1"});

  // Without a fallback and with empty primary lists both merges give empty results, not errors.
  const CatalogInstallationSettings none;
  EXPECT_TRUE(CatalogRepositoryURLs(none).empty());
  EXPECT_TRUE(CatalogEngineDownloadBaseURLs(none).empty());
}

TEST(CatalogSourcesTest, ValidationOfOneSet) {
  const std::string prefix = R"(catalog installation settings for "demo" contain )";
  const std::string insecure =
      prefix + "a fallback repository URL that is neither HTTPS nor HTTP on a loopback host";
  struct Case {
    CatalogSourceSet set;
    std::string want;
  };
  // Each refused case breaks one rule, because validation reports only the first problem it meets.
  // The first case gathers the accepted forms, including an upper-case loopback name and a
  // loopback address with a port.
  const std::vector<Case> cases = {
      {{.repository_urls = {"https://h/r.git", "http://127.0.0.1:8080/r", "http://[::1]/r",
                            "http://LOCALHOST/r"},
        .engine_download_base_urls = {{"mise", {"https://m.example/base"}}},
        .environment = {{"_A1", "x"}}},
       ""},
      {{.repository_urls = {"  "}}, prefix + "an empty fallback repository URL"},
      {{.repository_urls = {"http://mirror.example/r.git"}}, insecure},
      {{.repository_urls = {"http://127.0.0.1.evil.example/r"}}, insecure},
      {{.repository_urls = {"git@host:r.git"}}, insecure},
      {{.repository_urls = {"file:///srv/r"}}, insecure},
      {{.environment = {{"A-B", "x"}}}, prefix + R"(invalid fallback environment variable "A-B")"},
      {{.engine_download_base_urls = {{"mise", {}}}},
       prefix + "invalid fallback engine mirror configuration"},
      {{.engine_download_base_urls = {{" ", {"https://m/"}}}},
       prefix + "invalid fallback engine mirror configuration"},
      {{.engine_download_base_urls = {{"mise", {"http://m/"}}}},
       prefix + R"(an invalid HTTPS fallback engine mirror for "mise")"},
      {{.engine_download_base_urls = {{"mise", {"https://u:p@m/"}}}},
       prefix + R"(an invalid HTTPS fallback engine mirror for "mise")"},
      {{.engine_download_base_urls = {{"mise", {"https:///x"}}}},
       prefix + R"(an invalid HTTPS fallback engine mirror for "mise")"},
  };
  for (const auto& c : cases) {
    // Success has an empty message, which is why the accepted case wants "". The repository
    // address, if there is one, tells the failing case apart.
    EXPECT_EQ(ValidateCatalogSourceSet("demo", "fallback", c.set).Message(), c.want)
        << (c.set.repository_urls.empty() ? "" : c.set.repository_urls[0]);
  }
}

TEST(CatalogDataDirectoriesTest, CreatedBelowTheDataDirectoryOnly) {
  testsupport::TempDir dir;
  // "models" appears twice to show that an existing directory is no failure; "./cache/x" needs
  // both cleaning and a missing parent.
  PLUVO_ASSERT_OK(PrepareCatalogDataDirectories(dir.path(), {"models", "./cache/x", "models"}));
  for (const char* made : {"models", "cache/x"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/" + made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode is compared exactly, so group and others must have no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  // The last three entries clean to "..", "." and ".", which shows that the test is made on the
  // cleaned path while the message quotes the entry as given.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/abs", R"(catalog data directory "/abs" must be relative)"},
      {"..", R"(catalog data directory ".." must remain below the data directory)"},
      {"a/../..", R"(catalog data directory "a/../.." must remain below the data directory)"},
      {"", R"(catalog data directory "" must remain below the data directory)"},
      {" . ", R"(catalog data directory " . " must remain below the data directory)"},
  };
  for (const auto& [entry, want] : refused) {
    // "later" is valid and stands before the refused entry, so creating entries while checking
    // them would leave it on disk.
    EXPECT_EQ(PrepareCatalogDataDirectories(dir.path(), {"later", entry}).Message(), want);
  }
  struct stat st {};
  EXPECT_NE(stat((dir.path() + "/later").c_str(), &st), 0) << "validated before creating";

  // A file in the way.
  ASSERT_EQ(::close(::open(dir.Join("blocked").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // "blocked" is a regular file, so no directory can be made below it. Only the start of the
  // message is compared, since the cause after it comes from the system.
  EXPECT_TRUE(strings::HasPrefix(PrepareCatalogDataDirectories(dir.path(), {"blocked/x"}).Message(),
                                 R"(create catalog data directory "blocked/x": )"));
}

}  // namespace
}  // namespace pluvo::runtime::records
