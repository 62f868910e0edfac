/*
 * Tests that write small catalogs of JSON files into temporary directories and check what comes
 * back from loading, listing and looking them up, down to the error texts. The helpers at the top
 * build entry directories and project JSON, which the loader tests feed straight to LoadCatalog.
 * The listing tests go one step further: a fixture opens a runtime, puts project rows directly
 * into its state store, and compares the loaded catalog with those rows. No installation runs, so
 * the installed state under test comes from the rows alone.
 */
#include "packages/runtime/catalog/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::catalog {
namespace {

namespace fs = std::filesystem;

const Context kCatalogCtx = Context::Background();

// Declares the service "web", the same name ServiceProject gives as primaryService, so the two
// defaults form a valid entry together. Renaming one side breaks the tests that expect a clean
// load.
constexpr const char* kServiceAdapter =
    R"({"services":{"web":{"command":{"executable":"serve"}}}})";

// Opening an ofstream does not create directories, so the parents are made first. The stream is a
// temporary and closes at the end of the statement, so the text is in the file before a test loads
// it.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An entry directory with project.json and, unless adapter is empty, adapter.json.
void Entry(const std::string& root, const std::string& dir, const std::string& project,
           const std::string& adapter = kServiceAdapter) {
  Write(root + "/" + dir + "/project.json", project);
  if (!adapter.empty()) Write(root + "/" + dir + "/adapter.json", adapter);
}

// The arguments are pasted in without JSON escaping, so they must not hold quotes or backslashes.
// The runtime id is the id plus "-rt" ("zeta" gives "zeta-rt"), which is the id the listing tests
// give their rows. The text has no "kind", which lets the first test see the default, and carries
// an unknown key that the loader has to tolerate.
std::string ServiceProject(const std::string& id, const std::string& version = "1.0",
                           const std::string& repository = "https://example.org/tool.git") {
  return R"({"id":")" + id + R"(","runtimeProjectId":")" + id +
         R"(-rt","name":"Tool","version":")" + version + R"(","repository":")" + repository +
         R"(","primaryService":"web","unknownKey":true})";
}

TEST(LoadCatalog, LoadsEveryEntryDirectorySortedAndIgnoresPlainFilesAndLinks) {
  testsupport::TempDir dir;
  // "zeta" is written before "alpha", so the order checked below is not the order of creation.
  Entry(dir.path(), "zeta", ServiceProject("zeta"));
  Entry(
      dir.path(), "alpha",
      R"({"id":"alpha","runtimeProjectId":"alpha-rt","name":"A","version":"2","kind":"stdio-tool",)"
      R"("repository":"/src/a","entryAction":"run","details":["one"]})",
      R"({"actions":{"run":{"executable":"a"}}})");
  Write(dir.Join("README.md"), "not an entry");
  // If the link were followed, its project.json would declare "zeta" inside a directory called
  // "linked", and the load would fail on the mismatch instead of returning two entries.
  fs::create_directory_symlink(dir.Join("zeta"), dir.Join("linked"));
  Result<std::vector<Definition>> defs = LoadCatalog(dir.path());
  PLUVO_ASSERT_OK(defs);
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[0].id, "alpha");
  EXPECT_EQ((*defs)[0].kind, "stdio-tool");
  EXPECT_EQ((*defs)[0].details, std::vector<std::string>{"one"});
  EXPECT_EQ((*defs)[1].id, "zeta");
  EXPECT_EQ((*defs)[1].kind, "service");  // the default
  EXPECT_TRUE((*defs)[1].adapter.services.contains("web"));
  // The source is the catalog root, not the entry's own directory; an overlay path such as
  // "zeta/overlay" is relative to it.
  EXPECT_EQ((*defs)[1].source, dir.path());
  // Without an "install" key the value stays absent, which differs from an empty list: under
  // "mise" an absent list lets the detected commands run.
  EXPECT_FALSE((*defs)[1].install.has_value());

  // An empty path means that there is no catalog, which loads as an empty list and not as a
  // failure to open a directory.
  Result<std::vector<Definition>> none = LoadCatalog("");
  PLUVO_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(LoadCatalog, OneBadEntryFailsTheWholeLoad) {
  const std::string stdio_adapter = R"({"actions":{"run":{"executable":"a"}}})";
  struct Case {
    std::string project;
    std::string adapter;
    std::string want;
  };
  // The cases named by their message break one rule each. An empty adapter text leaves
  // adapter.json out, which gives the open error. The " {}" case is a complete JSON value followed
  // by a second one, which must count as a decoding failure. "a/../.." reduces to "..", one level
  // above the data directory, although it starts with a normal name. "{root}" marks where the
  // temporary directory goes, since its path is not known until the loop creates it.
  const Case cases[] = {
      {ServiceProject("other"), kServiceAdapter, R"(catalog directory "bad" declares id "other")"},
      {ServiceProject("bad"), "", "open " + std::string("{root}") + "/bad/adapter.json: "},
      {ServiceProject("bad"), "{", "decode bad/adapter.json: "},
      {ServiceProject("bad") + " {}", kServiceAdapter, "decode bad/project.json: "},
      {R"({"id":"bad","runtimeProjectId":"bad","name":"n","version":"1","repository":"/r"})",
       kServiceAdapter, R"(catalog project "bad": primary service is invalid)"},
      {ServiceProject("bad", " "), kServiceAdapter,
       R"(catalog project "bad": name and version are required)"},
      {R"({"id":"bad","runtimeProjectId":"x y","name":"n","version":"1","repository":"/r"})",
       kServiceAdapter, R"(catalog project "bad": ids are invalid)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":" "})",
       kServiceAdapter, R"(catalog project "bad": repository is required)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("primaryService":"api"})",
       kServiceAdapter,
       R"(catalog project "bad": primary service "api" is not declared by adapter)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("primaryService":"web","entryAction":"run"})",
       kServiceAdapter,
       R"(catalog project "bad": service catalog projects cannot declare entry action)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("kind":"stdio-tool","entryAction":"run"})",
       R"({"actions":{"run":{"executable":"a"}},"services":{"web":{"command":{"executable":"s"}}}})",
       R"(catalog project "bad": stdio tool catalog projects cannot declare services)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("kind":"stdio-tool","entryAction":"go"})",
       stdio_adapter, R"(catalog project "bad": entry action "go" is not declared by adapter)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("kind":"daemon"})",
       kServiceAdapter, R"(catalog project "bad": catalog project kind "daemon" is unsupported)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("primaryService":"web","dataDirectories":["a/../.."]})",
       kServiceAdapter,
       R"(catalog project "bad": catalog data directory "a/../.." must remain below the data directory)"},
      {R"({"id":"bad","runtimeProjectId":"b","name":"n","version":"1","repository":"/r",)"
       R"("primaryService":"web","environment":"conda"})",
       kServiceAdapter, R"(catalog project "bad": environment "conda": unsupported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::TempDir dir;
    Entry(dir.path(), "alpha", ServiceProject("alpha"));  // a good entry is not kept either
    Entry(dir.path(), "bad", c.project, c.adapter);
    Result<std::vector<Definition>> defs = LoadCatalog(dir.path());
    // A case that loads by mistake ends the whole test here, because there would be no error to
    // read below.
    ASSERT_FALSE(defs.ok());
    std::string want = c.want;
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, dir.path());
    // A prefix is compared because some messages continue with text from the system or the JSON
    // decoder, as after "decode bad/adapter.json: ".
    EXPECT_TRUE(defs.error().Message().starts_with(want)) << defs.error().Message();
  }
}

TEST(NormalizeCatalogSource, IgnoresCaseOneTrailingSlashAndGitSuffix) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" HTTPS://Example.org/Tool.git/ ", "https://example.org/tool"},
      {"https://example.org/tool//", "https://example.org/tool/"},
      {"Tool/", "tool"},
      {"a.git", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeCatalogSource(c.in), c.want) << c.in;
}

class ListCatalogProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = handle::Runtime::Open({.workspace_dir = dir_.Join("rt")});
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
  }
  // Writes a row that looks like a finished installation; the directories it names are not
  // created. An empty catalog id or version leaves its key out of the specification, as for a
  // project that was not installed from a catalog.
  void Install(const std::string& id, const std::string& repository, const std::string& catalog_id,
               const std::string& catalog_version) {
    // The object is left open here and closed after the optional keys. For "same" and "3.1" it
    // ends as {"environment":"native","adapter":{},"catalogId":"same","catalogVersion":"3.1"}.
    std::string spec = R"({"environment":"native","adapter":{})";
    if (!catalog_id.empty()) spec += R"(,"catalogId":")" + catalog_id + R"(")";
    if (!catalog_version.empty()) spec += R"(,"catalogVersion":")" + catalog_version + R"(")";
    spec += "}";
    PLUVO_ASSERT_OK(rt_->state().CreateProject(kCatalogCtx, {.id = id,
                                                             .repository = repository,
                                                             .ecosystem = "python",
                                                             .state = "ready",
                                                             .relative_dir = "projects/" + id,
                                                             .data_relative_dir = "data/" + id,
                                                             .spec_json = spec}));
  }
  Catalog Load() {
    Result<std::vector<Definition>> defs = LoadCatalog(dir_.Join("catalog"));
    // An ASSERT macro cannot be used in a function that returns a value, so a failed load is
    // recorded and the test goes on with an empty catalog.
    EXPECT_TRUE(defs.ok()) << defs.error().Message();
    return Catalog(defs.ok() ? std::move(*defs) : std::vector<Definition>{});
  }

  // Members are destroyed in reverse order, so the runtime goes before the directory object that
  // holds its workspace. Keep the directory first.
  testsupport::TempDir dir_;
  std::unique_ptr<handle::Runtime> rt_;
};

TEST_F(ListCatalogProjectsTest, DerivesInstalledStateAndUpdatesFromTheProjects) {
  const std::string root = dir_.Join("catalog");
  Entry(root, "older", ServiceProject("older", "1.10.0"));
  Entry(root, "newer", ServiceProject("newer", "1.0"));
  Entry(root, "same", ServiceProject("same", "3.1"));
  Entry(root, "adopted", ServiceProject("adopted", "1.0", "https://example.org/adopted"));
  Entry(root, "absent", ServiceProject("absent"));
  Install("older-rt", "https://example.org/tool.git", "older", "1.2.0");
  Install("newer-rt", "https://example.org/tool.git", "newer", "2.0");
  Install("same-rt", "https://example.org/tool.git", "same", "3.1");
  Install("adopted-rt", "HTTPS://Example.org/Adopted.git/", "", "");
  Catalog catalog = Load();

  Result<std::vector<CatalogProject>> listed = ListCatalogProjects(*rt_, catalog, kCatalogCtx);
  PLUVO_ASSERT_OK(listed);
  struct Want {
    std::string id;
    bool installed;
    std::string installed_version;
    bool update_available;
  };
  // Sorted by id like the loaded catalog, since the loop pairs by position. A differing version is
  // enough for an update: "newer" has 2.0 installed against 1.0 in the catalog and is still
  // marked, as is "adopted", which has no recorded version.
  const Want wants[] = {{"absent", false, "", false},
                        {"adopted", true, "", true},
                        {"newer", true, "2.0", true},
                        {"older", true, "1.2.0", true},
                        {"same", true, "3.1", false}};
  ASSERT_EQ(listed->size(), std::size(wants));
  for (size_t i = 0; i < listed->size(); ++i) {
    const CatalogProject& got = (*listed)[i];
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(got.id, wants[i].id);
    EXPECT_EQ(got.installed, wants[i].installed);
    EXPECT_EQ(got.installed_version, wants[i].installed_version);
    EXPECT_EQ(got.update_available, wants[i].update_available);
    EXPECT_EQ(got.state, wants[i].installed ? "ready" : "");
  }
  // Pins the key order and what is left out: the empty installed version and state disappear,
  // while the empty description and category stay as strings and the missing details become null.
  EXPECT_EQ(json::Marshal((*listed)[0]),
            R"({"id":"absent","runtimeProjectId":"absent-rt","name":"Tool","description":"",)"
            R"("category":"","version":"1.0","kind":"service","primaryService":"web",)"
            R"("details":null,"installed":false,"updateAvailable":false})");
}

TEST_F(ListCatalogProjectsTest, AProjectOfAnotherEntryFailsTheWholeListing) {
  Entry(dir_.Join("catalog"), "alpha", ServiceProject("alpha"));
  Entry(dir_.Join("catalog"), "tool", ServiceProject("tool"));
  // The row has the runtime id and repository of the entry "tool" but names "elsewhere" as its
  // catalog entry. The valid "alpha" is not listed either.
  Install("tool-rt", "https://example.org/tool.git", "elsewhere", "1.0");
  Catalog catalog = Load();
  Result<std::vector<CatalogProject>> listed = ListCatalogProjects(*rt_, catalog, kCatalogCtx);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message(),
            R"(project "tool-rt" conflicts with catalog project "tool": already exists)");
  EXPECT_TRUE(Is(listed.error(), handle::ErrAlreadyExists()));
}

TEST(CatalogFind, AnswersCopiesByTrimmedIdAndNotFoundItself) {
  Definition def{.id = "tool", .name = "Tool"};
  Catalog catalog({def});
  Result<Definition> found = catalog.Find(" tool ");
  PLUVO_ASSERT_OK(found);
  // Changing the result must not reach the catalog, so the second lookup still has to give the old
  // name.
  found->name = "changed";
  EXPECT_EQ(catalog.Find("tool")->name, "Tool");
  Result<Definition> missing = catalog.Find("other");
  ASSERT_FALSE(missing.ok());
  // SameAs is used here in place of Is, because the test wants the not-found error itself and not
  // one that wraps it.
  EXPECT_TRUE(missing.error().SameAs(handle::ErrNotFound()));
}

}  // namespace
}  // namespace pluvo::runtime::catalog
