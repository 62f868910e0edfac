// One-piece text answers over the fake studio plug-in running as a real child process, its
// text route made an image-understanding route of at most one image: the streamed answer
// collected whole, images handed over as references, and the refusals that come before any
// plug-in call.
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Each test gets its own plug-in package, changed on disk before the runtime is built from it. The
// requests.log in that package is what the tests read to see which calls reached the plug-in.
class MultimodalCompletionTest : public testing::GenerationServiceTest {
 protected:
  void SetUp() override {
    GenerationServiceTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here. runtime_ then stays null and TearDown closes nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    namespace fs = std::filesystem;
    // The real executable moves aside first: copy_file with default options fails on an existing
    // target, so the recording plug-in can take the path only once it is free.
    fs::rename(package_.Executable(), package_.dir() + "/bin/real-plugin");
    fs::copy_file(fs::path(PLUVO_CORE_TESTDATA) / "recording-plugin", package_.Executable());
    ::chmod(package_.Executable().c_str(), 0700);
    const std::string path = package_.Path("manifest.json");
    // ordered_json keeps the keys in the order of the file when the manifest is written back.
    nlohmann::ordered_json manifest =
        nlohmann::ordered_json::parse(generationplugins::testing::ReadFakeFile(path));
    // Only the text route changes. Reference URLs make it accept images, and the maximum of 1 is
    // the number in the refusal of the two-image case below.
    for (auto& route : manifest["generation"]["catalog"]["routes"]) {
      if (route["id"] == fake::kFakeTextStream) {
        route["supportsReferenceUrls"] = true;
        route["maxReferenceUrls"] = 1;
      }
    }
    // The temporary stream closes at the end of this statement, so the whole manifest is on disk
    // before the plug-in is loaded from the package.
    std::ofstream(path) << manifest.dump(2);

    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    runtime_ = std::shared_ptr<generationplugins::Runtime>(std::move(runtime).value());
    // The runtime is installed with an empty installation error, and must be installed before the
    // service is told to start it.
    service_->SetGenerationPlugins(runtime_, Error());
    PLUVO_ASSERT_OK(service_->StartGenerationPlugins(ctx_));
  }
  void TearDown() override {
    // Closed while the service still exists, before the base fixture is torn down.
    if (runtime_) {
      PLUVO_EXPECT_OK(service_->CloseGenerationPlugins(ctx_));
    }
    GenerationServiceTest::TearDown();
  }

  // The request lines the plug-in streamed text for.
  std::vector<nlohmann::json> Streams() const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(
        generationplugins::testing::ReadFakeFile(package_.Path("requests.log")));
    // Keeps the order of the log, which lets a test pick a call by its index. Parsing runs without
    // exceptions, so a line that is not JSON is skipped.
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_discarded() && request.value("method", "") == "stream") {
        found.push_back(std::move(request));
      }
    }
    return found;
  }

  fake::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> runtime_;
};

// The second prompt has no trailing space but its answer has one, so that space belongs to the
// fake's answer and not to the prompt. The leading blanks of the first prompt do not come back.
TEST_P(MultimodalCompletionTest, TheStreamedAnswerComesBackWhole) {
  Result<std::string> plain = service_->CompleteMultimodal(
      ctx_, {.prompt = "  a quiet harbour ", .route_id = fake::kFakeTextStream});
  EXPECT_THAT(plain, testsupport::IsOkAndHolds(std::string("a quiet harbour ")));

  Result<std::string> seen = service_->CompleteMultimodal(
      ctx_, {.prompt = "what boat",
             .images = {{.name = "boat", .uri = " https://example.com/boat.png "}},
             .route_id = fake::kFakeTextStream});
  EXPECT_THAT(seen, testsupport::IsOkAndHolds(std::string("what boat ")));
  std::vector<nlohmann::json> streams = Streams();
  // One stream for each completion: index 1 is the call with the image, whose padded URI arrives
  // trimmed.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].at("input").at("ReferenceURLs"),
            nlohmann::json::array({"https://example.com/boat.png"}));
}

// Each case breaks one rule and expects the exact message. The image-understanding case uses the
// image route, which SetUp leaves as the package declares it.
TEST_P(MultimodalCompletionTest, BadImagesAreRefusedBeforeThePluginIsCalled) {
  struct Case {
    const char* name;
    MultimodalCompletionRequest request;
    std::string want;
  } cases[] = {
      {"data and a URI",
       {.prompt = "what",
        .images = {{.data = "\x89PNG", .uri = "https://example.com/a.png"}},
        .route_id = fake::kFakeTextStream},
       "图片数据和地址只能提供一个"},
      {"neither data nor a URI",
       {.prompt = "what", .images = {{.name = "empty"}}, .route_id = fake::kFakeTextStream},
       "图片数据或地址不能为空"},
      {"more images than the route takes",
       {.prompt = "what",
        .images = {{.uri = "https://example.com/a.png"}, {.uri = "https://example.com/b.png"}},
        .route_id = fake::kFakeTextStream},
       "此模型最多支持 1 张图片"},
      {"an image for a route without image understanding",
       {.prompt = "what",
        .images = {{.uri = "https://example.com/a.png"}},
        .route_id = fake::kFakeImageSync},
       "此模型未声明图片理解能力"},
      {"a blank prompt", {.prompt = "  ", .route_id = fake::kFakeTextStream}, "prompt is required"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> answer = service_->CompleteMultimodal(ctx_, c.request);
    // An unexpected answer is printed and ends the test, because error() below needs a refusal.
    ASSERT_FALSE(answer.ok()) << *answer;
    EXPECT_EQ(answer.error().Message(), c.want);
  }
  // Checked once after the loop, so a stream or stored task from any of the five cases would fail
  // here.
  EXPECT_TRUE(Streams().empty());
  EXPECT_TRUE(StoredTasks().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, MultimodalCompletionTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
