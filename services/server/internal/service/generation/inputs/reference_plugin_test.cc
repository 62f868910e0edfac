// A reference whose asset keeps a file path goes through submission and execution and
// reaches a real plug-in process (the fake studio) as a data URI. A small wrapper in front
// of the plug-in records the request line it was sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "packages/base/base64.h"
#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/pluginrpc/plugin_adapter.h"
#include "services/server/internal/service/generation/inputs/reference_resolver.h"
#include "services/server/internal/service/generation/inputs/reference_test_doubles.h"

namespace pluvo::service::generation::inputs {
namespace {

namespace fs = std::filesystem;

// Streams the whole file into a string. A file that cannot be opened gives an empty string instead
// of an error, so a failure shows up only in the checks on the parsed content.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads one line from stdin, appends it to requests.log in the package directory (one level above
// bin), then runs fake-studio with the same line and hands back its output and exit code. The
// plug-in client therefore sees the answers of the real plug-in. The log is written before
// fake-studio starts, so it holds the request even when the plug-in fails.
constexpr char kRecordingWrapper[] = R"(#!/usr/bin/python3
import os, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
line = sys.stdin.readline()
with open(os.path.join(here, "..", "requests.log"), "a", encoding="utf-8") as f:
    f.write(line)
done = subprocess.run([os.path.join(here, "fake-studio")], input=line.encode(),
                      stdout=subprocess.PIPE)
sys.stdout.buffer.write(done.stdout)
sys.stdout.flush()
sys.exit(done.returncode)
)";

TEST(ReferencePluginTest, StoredFilePathReachesThePluginAsDataURI) {
  testsupport::TempDir dir;
  const fs::path source = PLUVO_FAKE_STUDIO_DIR;
  const fs::path package = dir.path();
  fs::create_directories(package / "bin");
  fs::copy_file(source / "manifest.json", package / "manifest.json");
  fs::copy_file(source / "bin" / "fake-studio", package / "bin" / "fake-studio");
  // The temporary stream closes at the end of this statement. That has to happen before the script
  // is run, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(package / "bin" / "record") << kRecordingWrapper;
  ::chmod((package / "bin" / "fake-studio").c_str(), 0700);
  ::chmod((package / "bin" / "record").c_str(), 0700);

  auto manifest = generationengine::pluginrpc::ParseManifest(ReadWhole(package / "manifest.json"));
  PLUVO_ASSERT_OK(manifest);
  auto plugin = generationengine::pluginrpc::BuildPlugin(
      generationengine::pluginrpc::Client{.executable = (package / "bin" / "record").string()},
      *manifest);
  PLUVO_ASSERT_OK(plugin);
  // Stays default-constructed when the catalog has no matching route; the assertion on the id then
  // stops the test before the route is used.
  generationengine::ModelRoute route;
  for (const auto& candidate : plugin->catalog.routes) {
    if (candidate.id == "fake.studio.image-sync") route = candidate;
  }
  ASSERT_EQ(route.id, "fake.studio.image-sync");

  auto media = std::make_shared<testing::FakeMediaLibrary>();
  // Both URL fields hold a path, so neither of them offers a value that may be passed on. Only the
  // content registered with the library can reach the plug-in.
  media->Put({.id = "old",
              .kind = "image",
              .mime_type = "image/png",
              .url = "/Users/someone/cat.png",
              .source_url = "file:///Users/someone/cat.png"},
             "png bytes");
  ReferenceResolver resolver(media, nullptr);
  const ReferenceResolutionPolicy policy{.accepts_reference_urls = true, .kind = "image"};
  // Passing by URL would hand on the stored URL, but a local path is replaced by the asset's
  // server route, so the submitted value is /api/v1/media-assets/old/content.
  auto submitted =
      resolver.Resolve(policy, /*pass_by_url=*/true, /*project_scoped=*/true,
                       /*ordered=*/true, {.project_id = "p1", .reference_asset_ids = {"old"}});
  PLUVO_ASSERT_OK(submitted);
  generationengine::Request request{.kind = "image",
                                    .route_id = route.id,
                                    .provider = route.provider,
                                    .project_id = "p1",
                                    .model = route.model,
                                    .prompt = "a cat",
                                    .reference_urls = *submitted};
  // Recognises that route, loads the asset again and puts its content into the request as a data
  // URI.
  auto executed = resolver.ResolveLocal(Context(), policy, request);
  PLUVO_ASSERT_OK(executed);

  ASSERT_TRUE(plugin->create);
  auto provider = plugin->create(Context(), route);
  PLUVO_ASSERT_OK(provider);
  auto response = (*provider)->Generate(Context(), *executed);
  PLUVO_ASSERT_OK(response);

  const std::string sent = ReadWhole(package / "requests.log");
  auto line = json::Parse(sent);
  PLUVO_ASSERT_OK(line);
  const nlohmann::ordered_json& tree = line->get();
  ASSERT_TRUE(tree.contains("input")) << sent;
  // Compares the whole array, so an extra or repeated reference fails as well as a wrong one.
  EXPECT_EQ(tree["input"]["ReferenceURLs"],
            nlohmann::ordered_json::array({"data:image/png;base64," + EncodeBase64("png bytes")}));
  // Searches the raw line and not just the reference list, so a path carried in some other field,
  // such as metadata, would also be caught.
  EXPECT_EQ(sent.find("/Users/someone"), std::string::npos) << sent;
}

}  // namespace
}  // namespace pluvo::service::generation::inputs
