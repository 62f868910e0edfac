/*
 * Runs the bundle resolvers against real files in a temporary directory and the bridge URL helpers
 * on plain strings. The fixture lays down an executable and both extensions before each of its
 * tests but no manifest, so a test has to write one before it resolves a path. Refusals are
 * checked by their message text, which ties these tests to the wording in the resolvers.
 */
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/engine/pi/test_support.h"

namespace pluvo::service::agentapp::engine::pi {

namespace {

namespace fs = std::filesystem;

// Creates missing parent directories and overwrites an existing file. The temporary stream closes
// at the end of its statement, so the text is written before the mode is set, and chmod gives that
// mode whatever the umask.
void WriteFile(const std::string& path, std::string_view text, int mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Builds a manifest with a key the reader does not know ("x"), so each use also checks that such
// keys are accepted. The arguments are inserted unescaped and must hold no quotes or backslashes.
std::string Manifest(std::string_view bin, std::string_view version = "1.1.0") {
  return std::string(R"({"id":"pi","version":")") + std::string(version) + R"(","bin":")" +
         std::string(bin) + R"(","extension":"ext/index.ts","authExtension":"ext/auth.ts","x":1})";
}

class PiBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Join("pi/bin/pi"), "#!/bin/sh\n", 0755);
    WriteFile(dir_.Join("pi/ext/index.ts"), "export default () => {};\n");
    WriteFile(dir_.Join("pi/ext/auth.ts"), "export default () => {};\n");
  }
  void WriteManifest(const std::string& text) { WriteFile(dir_.Join("pi/agent.json"), text); }
  testsupport::TempDir dir_{"pi-bundle"};
};

TEST_F(PiBundleTest, ResolvesTheManifestsExecutableAndBothExtensions) {
  // The spaces and the "./" must both vanish: " bin/./pi " has to resolve to the same file as
  // "bin/pi".
  WriteManifest(Manifest(" bin/./pi "));
  // The resolvers return paths with links resolved, so the expected root is made canonical too;
  // the temporary directory may itself lie behind a link.
  std::string root = fs::canonical(dir_.path()).string();
  PI_ASSERT_OK_AND_ASSIGN(std::string exe, ResolvePiExecutable(dir_.path()));
  EXPECT_EQ(exe, root + "/pi/bin/pi");
  PI_ASSERT_OK_AND_ASSIGN(std::string ext, ResolvePiExtension(dir_.path(), false));
  EXPECT_EQ(ext, root + "/pi/ext/index.ts");
  PI_ASSERT_OK_AND_ASSIGN(std::string auth, ResolvePiExtension(dir_.path(), true));
  EXPECT_EQ(auth, root + "/pi/ext/auth.ts");
}

TEST_F(PiBundleTest, RefusesManifestsAndPathsOutsideTheBundle) {
  testsupport::TempDir outside("pi-outside");
  WriteFile(outside.Join("pi"), "#!/bin/sh\n", 0755);
  // The link's own path lies inside the bundle and passes the text check, so only the check after
  // resolving links can refuse it.
  fs::create_symlink(outside.Join("pi"), dir_.Join("pi/bin/link"));
  WriteFile(dir_.Join("pi/bin/plain"), "data", 0644);
  const std::string manifest_path = dir_.Join("pi/agent.json");
  // The error is a part of the expected message, searched for with find, so a case can leave out
  // any text around it.
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {Manifest("../x"), "Pi runtime manifest " + manifest_path +
                             " bin: must be a relative path inside the Pi runtime directory"},
      {Manifest("/bin/sh"), "must be a relative path inside the Pi runtime directory"},
      {Manifest(""), "must be a relative path inside the Pi runtime directory"},
      {Manifest("bin/link"), "Pi runtime resource resolves outside its bundle"},
      {Manifest("bin/pi", "1.1.0 "), "Pi runtime manifest does not match the supported runtime"},
      {Manifest("bin/pi", "1.1.1"), "Pi runtime manifest does not match the supported runtime"},
      {R"({"id":"pj","version":"1.1.0","bin":"bin/pi"})",
       "Pi runtime manifest does not match the supported runtime"},
      {"not json", "parsing Pi runtime manifest " + manifest_path},
  };
  for (const Case& c : cases) {
    WriteManifest(c.manifest);
    Result<std::string> got = ResolvePiExecutable(dir_.path());
    ASSERT_FALSE(got.ok()) << c.manifest;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
        << c.manifest << ": " << got.error().Message();
  }
  // Here the file exists inside the bundle with mode 0644, so resolution gets as far as the
  // execute bit test, and the message names the resolved path.
  WriteManifest(Manifest("bin/plain"));
  Result<std::string> plain = ResolvePiExecutable(dir_.path());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(
      plain.error().Message(),
      "Pi executable " + fs::canonical(dir_.Join("pi/bin/plain")).string() + " is not executable");
  EXPECT_EQ(ResolvePiExecutable("  ").error().Message(), "pi runtime bin dir is empty");
  // With the manifest gone the open fails. Only the wrapping prefix is compared, as the system's
  // own reason follows it.
  fs::remove(dir_.Join("pi/agent.json"));
  EXPECT_NE(ResolvePiExecutable(dir_.path())
                .error()
                .Message()
                .find("reading Pi runtime manifest " + manifest_path + ": "),
            std::string::npos);
}

// The agent extension is a directory inside the bundle, which passes both path checks and fails
// the file type check. The sign-in path is refused as text, so no such file has to exist.
TEST_F(PiBundleTest, AnExtensionMustBeARegularFileInsideTheBundle) {
  fs::create_directories(dir_.Join("pi/ext/dir.ts"));
  WriteManifest(R"({"id":"pi","version":"1.1.0","bin":"bin/pi","extension":"ext/dir.ts",)"
                R"("authExtension":"../auth.ts"})");
  EXPECT_EQ(ResolvePiExtension(dir_.path(), false).error().Message(),
            "Pi extension is not a regular file");
  EXPECT_EQ(ResolvePiExtension(dir_.path(), true).error().Message(),
            "must be a relative path inside the Pi runtime directory");
}

TEST(PiBridgeURLTest, DefaultsAndModelBridgeAddress) {
  EXPECT_EQ(DefaultBridgeURL("0.0.0.0", 0), "http://127.0.0.1:8080");
  EXPECT_EQ(DefaultBridgeURL(" ", -3), "http://127.0.0.1:8080");
  // The bracketed wildcard is replaced like the bare one, while a port above zero is kept.
  EXPECT_EQ(DefaultBridgeURL("[::]", 9), "http://127.0.0.1:9");
  EXPECT_EQ(DefaultBridgeURL("::1", 7000), "http://[::1]:7000");
  EXPECT_EQ(DefaultBridgeURL("studio.local", 81), "http://studio.local:81");
  EXPECT_EQ(ModelBridgeBaseURL(" http://127.0.0.1:8080/x/y/?q=1#frag "),
            "http://127.0.0.1:8080/api/v1/pi/quorvel");
  EXPECT_EQ(ModelBridgeBaseURL("http://[::1]:7000"), "http://[::1]:7000/api/v1/pi/quorvel");
  EXPECT_EQ(ModelBridgeBaseURL("127.0.0.1:8080"), "");
  EXPECT_EQ(ModelBridgeBaseURL("localhost"), "");
  EXPECT_EQ(ModelBridgeBaseURL(""), "");
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine::pi
