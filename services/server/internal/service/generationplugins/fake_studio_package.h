// The fake generation plug-in of testdata/fake-studio installed into a temporary package
// directory, with the files that steer it: tests stall its submissions, release its
// asynchronous tasks and count what it was asked to submit.
//
//   testing::FakeStudioPackage package;
//   Result<generationengine::Plugin> plugin = package.Plugin();  // register it with a runtime
//   package.Touch("release");                               // polls now answer completed
//   EXPECT_EQ(package.Submissions(), std::vector<std::string>{"a boat"});
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/generationengine/plugin.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/pluginrpc/plugin_adapter.h"

namespace pluvo::service::generationplugins::testing {

inline constexpr char kFakeStudioID[] = "fake.studio";
inline constexpr char kFakeImageSync[] = "fake.studio.image-sync";
inline constexpr char kFakeImageAsync[] = "fake.studio.image-async";
inline constexpr char kFakeTextStream[] = "fake.studio.text-stream";

inline std::string ReadFakeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FakeStudioPackage {
 public:
  // Copies the package from the source tree; dir, when given, is used instead of a new one.
  explicit FakeStudioPackage(std::string dir = "") : dir_(dir.empty() ? temp_.path() : dir) {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(PLUVO_GENERATIONPLUGINS_TESTDATA) / "fake-studio";
    fs::create_directories(fs::path(dir_) / "bin");
    fs::copy_file(source / "manifest.json", fs::path(dir_) / "manifest.json",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(source / "bin" / "fake-studio", Executable(),
                  fs::copy_options::overwrite_existing);
    ::chmod(Executable().c_str(), 0700);
  }

  const std::string& dir() const { return dir_; }
  std::string Executable() const { return dir_ + "/bin/fake-studio"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Touch(const std::string& name, const std::string& text = "") const {
    std::ofstream(Path(name)) << text;
  }

  Result<generationengine::pluginrpc::Manifest> Manifest() const {
    return generationengine::pluginrpc::ParseManifest(ReadFakeFile(Path("manifest.json")));
  }
  // The plug-in record the host would register, running the executable per call.
  Result<generationengine::Plugin> Plugin() const {
    PLUVO_ASSIGN_OR_RETURN(generationengine::pluginrpc::Manifest manifest, Manifest());
    return generationengine::pluginrpc::BuildPlugin(
        generationengine::pluginrpc::Client{.executable = Executable()}, manifest);
  }

  // The prompts of every submit call so far, in order.
  std::vector<std::string> Submissions() const {
    std::vector<std::string> prompts;
    std::istringstream lines(ReadFakeFile(Path("submissions.log")));
    for (std::string line; std::getline(lines, line);) {
      const std::string key = "\"prompt\": \"";
      size_t at = line.find(key);
      if (at == std::string::npos) continue;
      size_t end = line.find('"', at + key.size());
      prompts.push_back(line.substr(at + key.size(), end - at - key.size()));
    }
    return prompts;
  }

 private:
  testsupport::TempDir temp_;
  std::string dir_;
};

}  // namespace pluvo::service::generationplugins::testing
