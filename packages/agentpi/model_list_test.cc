/*
 * Runs ListModels against two child programs: the installed pi, and a script that plays pi in
 * chosen modes. The fixture builds a temporary tree with the extension, a work directory and a
 * path for pi's private home, and MakeConfig points a listing at it. The first test writes pi's
 * own configuration files before listing and checks the decoded fields, the level order and the
 * unchanged saved level. The second swaps the executable and covers a refused runtime check and a
 * reasoning model without levels.
 */
#include "packages/agentpi/model_list.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/agentpi/testing/chat_server.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::agentpi {
namespace {

namespace fs = std::filesystem;
using agentpitest::ChatServer;

const std::string kPiProgram = PLUVO_NPM_DIR "/node_modules/.bin/pi";

// Reduces the options to their names so that a test can compare the order in one matcher; it also
// checks on the way that no option carries a description.
std::vector<std::string> Efforts(const ModelCatalogEntry& entry) {
  std::vector<std::string> out;
  for (const ReasoningEffortOption& option : entry.supported_reasoning_efforts) {
    EXPECT_EQ(option.description, "");
    out.push_back(option.reasoning_effort);
  }
  return out;
}

class ListModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("ext"));
    fs::copy_file(PLUVO_AGENTPI_EXTENSION "/index.ts", dir_.Join("ext/index.ts"));
    // Placed beside the copied index.ts, so that a module lookup starting from the extension's
    // directory finds the installed packages.
    fs::create_directory_symlink(PLUVO_NPM_DIR "/node_modules", dir_.Join("ext/node_modules"));
    fs::create_directories(dir_.Join("work"));
  }

  // The environment is given explicitly, which keeps the server's own variables out of the test.
  // The scripted test also relies on the optional being filled, since it appends to it.
  ModelListConfig MakeConfig() {
    return ModelListConfig{
        .executable = kPiProgram,
        .extension_path = dir_.Join("ext/index.ts"),
        .agent_directory = home_,
        .working_dir = dir_.Join("work"),
        .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}};
  }

  // Must stay declared before home_, whose initialiser calls dir_.Join; members are initialised in
  // declaration order.
  testsupport::TempDir dir_;
  std::string home_ = dir_.Join("home/pi");  // made by the listing
};

TEST_F(ListModelsTest, RealPiListsTheProvidersModelsWithTheReasoningModelsLevels) {
  ASSERT_TRUE(fs::exists(kPiProgram)) << "pi is not installed (run scripts/setup)";
  // Its address goes into the provider's baseUrl, so a model request made during the listing would
  // show up in server.Requests() at the end.
  ChatServer server({ChatServer::Text("unused")});
  fs::create_directories(home_);
  // The two models complement each other: m1 omits "reasoning", which must decode as false, and r1
  // sets it, which triggers the walk through the levels.
  nlohmann::json models = {
      {"providers",
       {{"loop",
         {{"baseUrl", server.BaseURL()},
          {"api", "openai-completions"},
          {"apiKey", "k"},
          {"models",
           {{{"id", "m1"}, {"name", "Model One"}, {"input", {"text", "image"}},
             {"contextWindow", 32000}, {"maxTokens", 4000}},
            {{"id", "r1"}, {"name", "Reasoner"}, {"reasoning", true}}}}}}}}};
  std::ofstream(home_ + "/models.json") << models.dump();
  // Starting in the middle of the list makes the rotation matter: a walk from "low" ends at "low",
  // yet the expected list begins with "off". The temporary stream is closed at the end of the
  // statement, so the file is complete before pi starts.
  std::ofstream(home_ + "/settings.json") << R"({"defaultThinkingLevel":"low"})";

  Result<std::vector<ModelCatalogEntry>> listed = ListModels(Context::Background(), MakeConfig());
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  const ModelCatalogEntry& plain = (*listed)[0];
  EXPECT_EQ(plain.id, "loop/m1");
  EXPECT_EQ(plain.model, "m1");
  EXPECT_EQ(plain.provider, "loop");
  EXPECT_EQ(plain.display_name, "Model One");
  EXPECT_EQ(plain.api, "openai-completions");
  EXPECT_THAT(plain.input, ::testing::ElementsAre("text", "image"));
  EXPECT_EQ(plain.context_window, 32000);
  EXPECT_EQ(plain.max_tokens, 4000);
  EXPECT_TRUE(plain.is_default);
  EXPECT_FALSE(plain.reasoning);
  EXPECT_TRUE(plain.supported_reasoning_efforts.empty());
  EXPECT_EQ(plain.default_reasoning_effort, "");

  const ModelCatalogEntry& reasoner = (*listed)[1];
  EXPECT_EQ(reasoner.id, "loop/r1");
  EXPECT_FALSE(reasoner.is_default);
  EXPECT_TRUE(reasoner.reasoning);
  EXPECT_THAT(Efforts(reasoner), ::testing::ElementsAre("off", "minimal", "low", "medium", "high"));
  EXPECT_EQ(reasoner.default_reasoning_effort, "off");

  // Walking the levels left pi's saved level where it was.
  std::ifstream settings(home_ + "/settings.json");
  EXPECT_EQ(nlohmann::json::parse(settings)["defaultThinkingLevel"], "low");
  EXPECT_TRUE(server.Requests().empty()) << "listing asks no model";
}

TEST_F(ListModelsTest, AScriptedPiShowsWhatThePiProgramLeavesOut) {
  struct Case {
    std::string mode;
    std::string want_error;
  };
  // An empty want_error marks the case that must succeed.
  const std::vector<Case> cases = {
      {"models", ""},
      {"models-unchecked", "Pi managed runtime check command is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ModelListConfig config = MakeConfig();
    config.executable = PLUVO_AGENTPI_TESTDATA "/scripted_pi.py";
    config.environment->push_back("SCRIPTED_PI_MODE=" + c.mode);
    Result<std::vector<ModelCatalogEntry>> listed = ListModels(Context::Background(), config);
    struct stat st;
    // Checked before the result is looked at, so the failing case also proves that the directory
    // exists with mode 0700. The second case meets the directory the first one made.
    ASSERT_EQ(::stat(home_.c_str(), &st), 0) << "the private home is made first";
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().Message(), c.want_error);
      continue;
    }
    PLUVO_ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "p/plain");
    EXPECT_EQ((*listed)[1].id, "p/thinker");
    EXPECT_EQ((*listed)[1].description, "deep");
    EXPECT_TRUE((*listed)[1].reasoning);
    // Having no levels is not an error: the model is still listed as reasoning, with an empty
    // default.
    EXPECT_TRUE((*listed)[1].supported_reasoning_efforts.empty())
        << "a reasoning model whose pi names no level";
    EXPECT_EQ((*listed)[1].default_reasoning_effort, "");
  }
}

}  // namespace
}  // namespace pluvo::agentpi
