/*
 * Tests starting installations from catalog entries and from plain requests against a real runtime
 * in a temporary directory. Tests write entry files, load them into a catalog, start an
 * installation and either wait for its end or cancel it and study only its plan. Reloading after
 * rewriting the files stands for a catalog that changed while projects stay installed. Adapter
 * arguments and source resolvers are tested without running an installation.
 */
#include "packages/runtime/catalog/installation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/records/projects.h"

namespace pluvo::runtime::catalog {
namespace {

namespace fs = std::filesystem;

const Context kInstallCtx = Context::Background();

void WriteTree(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// SetUp prepares files only. Each test calls Open itself, so that it can pass a configuration with
// its own resolvers.
class CatalogInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Join("tool");
    WriteTree(source_ + "/app.py", "print(1)\n");
    WriteTree(source_ + "/.tool-versions", "python 3.12\n");
    compose_ = dir_.Join("process-compose");
    // A shell script that hands its arguments to a Python fake, so the runtime can run it as its
    // process-compose binary.
    WriteTree(compose_, "#!/bin/sh\nexec python3 '" PLUVO_PROCESSCOMPOSE_TESTDATA
                        "/fake-process-compose.py' \"$@\"\n");
    // A file written through a stream is not executable, and the runtime is given this path as a
    // program.
    fs::permissions(compose_, fs::perms::owner_all);
  }
  void TearDown() override {
    ops_.reset();
    // The runtime is null when a test never got as far as opening it.
    if (rt_) {
      PLUVO_EXPECT_OK(rt_->Close());
    }
  }
  void Open(handle::Config config = {}) {
    // The workspace and the binary are set over whatever the test passed, so that a test
    // configuration cannot lead outside the temporary directory.
    config.workspace_dir = dir_.Join("rt");
    config.process_compose_binary = compose_;
    auto opened = handle::Runtime::Open(std::move(config));
    PLUVO_ASSERT_OK(opened);
    rt_ = std::move(*opened);
    ops_ = std::make_unique<install::ProjectOperations>(*rt_);
  }
  // The entry "x" of version at the catalog tree, installing the local source natively.
  void WriteEntry(const std::string& version, const std::string& extra = "") {
    // The empty install list is present rather than absent, so an installation of this entry plans
    // no commands step. Text in extra is pasted just before the closing brace and so has to begin
    // with a comma.
    WriteTree(dir_.Join("catalog/x/project.json"),
              R"({"id":"x","runtimeProjectId":"x-rt","name":"X","version":")" + version +
                  R"(","repository":")" + source_ + R"(","environment":"native","install":[],)" +
                  R"("primaryService":"web")" + extra + "}");
    WriteTree(dir_.Join("catalog/x/adapter.json"),
              R"({"services":{"web":{"command":{"executable":"sleep","args":["60"]}}}})");
  }
  void LoadInto(Catalog& catalog) {
    Result<std::vector<Definition>> defs = LoadCatalog(dir_.Join("catalog"));
    PLUVO_ASSERT_OK(defs);
    // Replace puts the newly loaded entries in place of the old ones, which lets a test rewrite
    // the files and load again into the same catalog.
    catalog.Replace(std::move(*defs));
  }
  // The record returned by a start predates the work, so the final state is read again after the
  // wait.
  records::Installation Finish(const records::Installation& started) {
    PLUVO_EXPECT_OK(ops_->WaitInstallation(kInstallCtx, started.id));
    Result<records::Installation> done = ops_->GetInstallation(started.id);
    EXPECT_TRUE(done.ok());
    return done.ok() ? *done : records::Installation{};
  }

  testsupport::TempDir dir_;
  std::string source_;
  std::string compose_;
  std::unique_ptr<handle::Runtime> rt_;
  std::unique_ptr<install::ProjectOperations> ops_;
};

// Takes one entry through install, refusal and update, with a catalog reload in between.
TEST_F(CatalogInstallationTest, InstallsRefusesTheInstalledVersionAndUpdatesToAnother) {
  Open();
  WriteEntry("1.0");
  Catalog catalog;
  LoadInto(catalog);

  Result<records::Installation> first = StartCatalogInstallation(*rt_, *ops_, catalog, "x");
  PLUVO_ASSERT_OK(first);
  EXPECT_EQ(first->kind, "install");
  EXPECT_EQ(first->project_id, "x-rt");
  records::Installation done = Finish(*first);
  ASSERT_EQ(done.state, "succeeded") << done.error;

  // The installed version equals the entry's, so the start is refused before an operation is
  // created.
  Result<records::Installation> again = StartCatalogInstallation(*rt_, *ops_, catalog, "x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), R"(catalog project "x" version 1.0: already exists)");
  EXPECT_TRUE(Is(again.error(), handle::ErrAlreadyExists()));
  EXPECT_EQ(ops_->ListInstallations().size(), 1u);  // nothing started

  WriteEntry("1.0.1");
  LoadInto(catalog);
  Result<std::vector<CatalogProject>> listed = ListCatalogProjects(*rt_, catalog, kInstallCtx);
  PLUVO_ASSERT_OK(listed);
  // The listing and the start must agree: an update is offered here, and the next call carries it
  // out.
  EXPECT_TRUE((*listed)[0].update_available);
  Result<records::Installation> update = StartCatalogInstallation(*rt_, *ops_, catalog, "x");
  PLUVO_ASSERT_OK(update);
  EXPECT_EQ(update->kind, "update");
  ASSERT_EQ(Finish(*update).state, "succeeded");
  Result<records::Project> project = records::GetProject(*rt_, kInstallCtx, "x-rt");
  PLUVO_ASSERT_OK(project);
  // The update has to store the new version, or the same update would be offered again.
  EXPECT_EQ(project->catalog_version, "1.0.1");

  // The lookup in the catalog is the first step, so an unknown id is answered with the catalog's
  // own error.
  Result<records::Installation> missing = StartCatalogInstallation(*rt_, *ops_, catalog, "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().SameAs(handle::ErrNotFound()));
}

// A project installed without the catalog is taken over by the entry with the same repository; one
// that already belongs to an entry is not handed to another.
TEST_F(CatalogInstallationTest, AdoptsAProjectOfTheSameRepositoryAndRefusesAnotherEntrysProject) {
  Open();
  WriteEntry("1.0");
  Catalog catalog;
  LoadInto(catalog);
  // Installed directly through the pipeline under the entry's runtime project id. The trailing
  // slash makes the repository text differ from the entry's, and adoption must work all the same.
  Result<records::Project> direct =
      install::InstallRepository(*rt_, kInstallCtx,
                                 {.id = "x-rt",
                                  .repository = source_ + "/",
                                  .environment = "native",
                                  .install = std::vector<records::Command>{}});
  PLUVO_ASSERT_OK(direct);
  EXPECT_EQ(direct->catalog_id, "");

  Result<records::Installation> adopt = StartCatalogInstallation(*rt_, *ops_, catalog, "x");
  PLUVO_ASSERT_OK(adopt);
  // The record exists but carries no matching catalog version, so the first catalog start is
  // already an update.
  EXPECT_EQ(adopt->kind, "update");
  ASSERT_EQ(Finish(*adopt).state, "succeeded");
  Result<records::Project> adopted = records::GetProject(*rt_, kInstallCtx, "x-rt");
  PLUVO_ASSERT_OK(adopted);
  EXPECT_EQ(adopted->catalog_id, "x");
  EXPECT_EQ(adopted->catalog_version, "1.0");

  // The same runtime project id under another entry belongs elsewhere.
  WriteTree(dir_.Join("catalog/z/project.json"),
            R"({"id":"z","runtimeProjectId":"x-rt","name":"Z","version":"2","repository":")" +
                source_ + R"(","environment":"native","primaryService":"web"})");
  WriteTree(dir_.Join("catalog/z/adapter.json"),
            R"({"services":{"web":{"command":{"executable":"sleep"}}}})");
  LoadInto(catalog);
  Result<records::Installation> other = StartCatalogInstallation(*rt_, *ops_, catalog, "z");
  // Entry z has the same repository as well, so the repository alone does not decide: the record
  // now names entry x as its owner.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(),
            R"(project "x-rt" is not owned by catalog project "z": already exists)");
  // Only the adoption counts. The direct installation did not go through the project operations,
  // and the start for z was refused.
  EXPECT_EQ(ops_->ListInstallations().size(), 1u);
}

// The plan is part of the record a start returns, so the runs themselves are cancelled and only
// their steps are compared.
TEST_F(CatalogInstallationTest, PlanFollowsTheEntryAndTakesItsStepTitles) {
  Open();
  // No tools and no install list under mise: no toolchain steps, detected commands.
  WriteTree(dir_.Join("catalog/m/project.json"),
            R"({"id":"m","runtimeProjectId":"m-rt","name":"M","version":"1","repository":")" +
                source_ +
                R"(","kind":"stdio-tool","entryAction":"run","stepTitles":{)"
                R"("commands":{"zh-CN":"安装 M 的依赖","en":"Install M"},)"
                R"("validating":{"en":"Check"},"source":{}}})");
  WriteTree(dir_.Join("catalog/m/adapter.json"), R"({"actions":{"run":{"executable":"m"}}})");
  Catalog catalog;
  LoadInto(catalog);
  Result<records::Installation> started = StartCatalogInstallation(*rt_, *ops_, catalog, "m");
  PLUVO_ASSERT_OK(started);
  // The wait after the cancel lets the operation end before the next one starts.
  PLUVO_ASSERT_OK(ops_->CancelInstallation(started->id));
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kInstallCtx, started->id));

  std::vector<std::string> phases;
  for (const records::InstallationStep& step : started->steps) phases.push_back(step.phase);
  // A local path needs no git step, the empty tool table of an entry drops the toolchain steps,
  // the absent install list keeps "commands", and an adapter with only an action has no services
  // step.
  EXPECT_EQ(phases, (std::vector<std::string>{"validating", "source", "detecting", "commands",
                                              "registering", "complete"}));
  const records::InstallationStep& validating = started->steps[0];
  EXPECT_EQ(validating.title, "检查安装条件");  // no zh-CN title: the built-in one
  EXPECT_EQ(validating.title_translations, (std::map<std::string, std::string>{{"en", "Check"}}));
  EXPECT_EQ(started->steps[1].title, "准备项目源码");
  // The entry lists "source" with an empty table, which counts the same as not listing it.
  EXPECT_TRUE(started->steps[1].title_translations.empty());
  // With a zh-CN title present, the step's own title changes too, and both translations are kept.
  EXPECT_EQ(started->steps[3].title, "安装 M 的依赖");
  EXPECT_EQ(started->steps[3].title_translations.size(), 2u);

  // A repository request without tools keeps the toolchain steps; an invalid one starts
  // nothing.
  Result<records::Installation> direct = StartInstallation(
      *rt_, *ops_, catalog, {.id = "d", .repository = "https://example.invalid/d.git"});
  PLUVO_ASSERT_OK(direct);
  PLUVO_ASSERT_OK(ops_->CancelInstallation(direct->id));
  PLUVO_ASSERT_OK(ops_->WaitInstallation(kInstallCtx, direct->id));
  phases.clear();
  for (const records::InstallationStep& step : direct->steps) phases.push_back(step.phase);
  // The .git address brings in "git", and the missing tool table under an environment that is not
  // native brings in "engine" and "environment".
  EXPECT_EQ(phases,
            (std::vector<std::string>{"validating", "git", "source", "detecting", "engine",
                                      "environment", "commands", "registering", "complete"}));
  // A repository of blanks only is refused by the validation that comes before the plan.
  Result<records::Installation> invalid =
      StartInstallation(*rt_, *ops_, catalog, {.repository = " "});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "repository is required");
  // The two cancelled runs are listed; the invalid request adds none.
  EXPECT_EQ(ops_->ListInstallations().size(), 2u);
}

// Calls the adapter function with its default system, so the test holds on whichever system it
// runs.
TEST(CatalogAdapter, AppendsOnlyTheHostSystemsArguments) {
  const std::string host(HostOperatingSystem());
  // Has to differ from the host, or the two keys of the table below would collide.
  const std::string other = host == "darwin" ? "linux" : "darwin";
  Definition def{.id = "x"};
  def.adapter.services["web"].command = {.executable = "serve", .args = {"--port", "1"}};
  // The other system's list names a service that does not exist; the call succeeds only because
  // that list is never looked at.
  def.service_args_by_os = {{host, {{"web", {"--gpu", "mps"}}}}, {other, {{"ghost", {"-x"}}}}};
  Result<records::Adapter> adapter = CatalogAdapter(def);
  PLUVO_ASSERT_OK(adapter);
  EXPECT_EQ(adapter->services.at("web").command.args,
            (std::vector<std::string>{"--port", "1", "--gpu", "mps"}));
  EXPECT_EQ(def.adapter.services.at("web").command.args.size(), 2u);  // the entry is untouched

  // The same unknown service under the host's own list must now be an error.
  def.service_args_by_os[host]["ghost"] = {"-y"};
  Result<records::Adapter> unknown = CatalogAdapter(def);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            R"(catalog project "x" platform args reference unknown service "ghost")");
}

// Both resolvers record their calls, so the test checks not just the settings but also which
// resolver was asked, with what and how often.
TEST_F(CatalogInstallationTest, SettingsComeFromTheResolverOfTheEntrysOwner) {
  std::vector<std::string> calls;
  Open({.resolve_catalog_installation_settings = [&](const Context&, std::string_view id)
            -> Result<handle::CatalogInstallationSettings> {
          calls.push_back("installation " + std::string(id));
          // The fake chooses its outcome by entry id: "broken" fails, "bad" returns settings that
          // do not pass validation, and others get a mirror.
          if (id == "broken") return Error("store offline");
          handle::CatalogInstallationSettings settings;
          if (id == "bad") {
            settings.fallback = handle::CatalogSourceSet{};
            // An environment variable name cannot begin with a digit. Putting it in the fallback
            // set, with a valid primary one, shows that the second set is checked too and named in
            // the message.
            settings.fallback->environment["1X"] = "v";
            return settings;
          }
          settings.primary.repository_urls = {"https://mirror.example/x.git"};
          settings.disable_builtin_fallback = true;
          return settings;
        },
        .resolve_catalog_resource_settings =
            [&](const Context&, std::string_view id,
                std::string_view dir) -> Result<handle::CatalogInstallationSettings> {
          calls.push_back("resource " + std::string(id) + " " + std::string(dir));
          return handle::CatalogInstallationSettings{};
        }});
  // This entry has no owner, so the installation resolver answers although the other one is set as
  // well.
  Result<handle::CatalogInstallationSettings> got =
      ResolveCatalogInstallationSettings(*rt_, {.id = "x"});
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(got->primary.repository_urls, std::vector<std::string>{"https://mirror.example/x.git"});
  EXPECT_TRUE(got->disable_builtin_fallback);
  // An owner sends the entry to the resource resolver, which also receives the entry's source
  // directory.
  PLUVO_EXPECT_OK(ResolveCatalogInstallationSettings(
      *rt_, {.owner = "plugin", .source = "/plugins/p/catalog", .id = "p"}));

  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"broken", R"(resolve catalog installation settings for "broken": store offline)"},
      {"bad",
       R"(catalog installation settings for "bad" contain invalid fallback environment variable "1X")"},
  };
  for (const Case& c : cases) {
    Result<handle::CatalogInstallationSettings> failed =
        ResolveCatalogInstallationSettings(*rt_, {.id = c.id});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.want);
  }
  // One call for each resolution and in this order: the owned entry "p" never reaches the
  // installation resolver, and a failure is not tried again elsewhere.
  EXPECT_EQ(calls, (std::vector<std::string>{"installation x", "resource p /plugins/p/catalog",
                                             "installation broken", "installation bad"}));
}

}  // namespace
}  // namespace pluvo::runtime::catalog
