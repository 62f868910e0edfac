/*
 * Holds the pinned releases of three helper programs and turns one of their assets into an ordered
 * list of download URLs. Build joins base, tag and file name into each asset's URL, and AssetURLs
 * later takes the base off again to put the same relative path behind other bases. That only works
 * while an asset's URL starts with its engine's release base. Each table is built on first use and
 * shared from then on.
 */
#include "packages/runtime/engines/engine.h"

#include <algorithm>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::runtime::engines {
namespace {

using strings::HasPrefix;
using strings::TrimRight;
using strings::TrimSpace;

// One platform's download, with the size in bytes. In the tables below member is empty for "raw"
// files and a path such as "mise/bin/mise" for archives.
struct Row {
  const char* platform;
  const char* file;
  const char* format;
  const char* member;
  int64_t size;
  const char* sha256;
};

// The tag is separate from the version because the two can differ: process-compose has version
// "1.120.0" but tag "v1.120.0", so its URLs read base/v1.120.0/file.
Engine Build(std::string name, std::string version, std::string base, const std::string& tag,
             std::initializer_list<Row> rows) {
  Engine engine{
      .name = std::move(name), .version = std::move(version), .release_base_url = std::move(base)};
  for (const Row& row : rows) {
    // Reads the base from the engine because the parameter has been moved from by now. A platform
    // listed twice would keep its last row.
    engine.assets[row.platform] = Asset{.url = engine.release_base_url + "/" + tag + "/" + row.file,
                                        .sha256 = row.sha256,
                                        .size = row.size,
                                        .format = row.format,
                                        .member = row.member};
  }
  return engine;
}

// White space goes first, so that a slash before a trailing space is removed too. The result is a
// view into the argument, which has to outlive it.
std::string_view TrimBase(std::string_view url) { return TrimRight(TrimSpace(url), "/"); }

}  // namespace

const Engine& Micromamba() {
  // The static is initialized once even when threads race for it, and it is never deleted, so the
  // returned reference stays valid during program exit.
  static const Engine* engine = new Engine(
      Build("micromamba", "2.8.1-0",
            "https://github.com/mamba-org/micromamba-releases/releases/download", "2.8.1-0",
            {
                {"darwin/arm64", "micromamba-osx-arm64", "raw", "", 14446512,
                 "de71a646b73af92dd663e6ddc78993a6a4d47ea28b5d8908c3cc2b9c3077e528"},
                {"darwin/amd64", "micromamba-osx-64", "raw", "", 16160416,
                 "b2bd613791c0a524883d7cb66505d630bf15badd1f492bc93ba78550a3a1a94b"},
                {"linux/arm64", "micromamba-linux-aarch64", "raw", "", 21757696,
                 "e5ba23b5945aa49dfd11022e592a510d2686a8feee810e00140b73c9fdf0ba2a"},
                {"linux/amd64", "micromamba-linux-64", "raw", "", 18054656,
                 "9689782d863c05a1bf5d2d371ba527104e7a4eb4310c1637d8653b751aed9c82"},
                {"windows/arm64", "micromamba-win-arm64", "raw", "", 10705920,
                 "c90eda5e4c88ebd4fb4c857d7c98d7484156fae5419b72c9c652f331ad7aad9f"},
                {"windows/amd64", "micromamba-win-64", "raw", "", 11311104,
                 "8a51f88ec02600488ea20c3acd93fbd4da6c0f03fc499aa53fd234c6749b94b0"},
            }));
  return *engine;
}

// The version is also part of the tag and of each file name, so a new release means changing all
// of these together with the sizes and hashes. The Windows files are plain executables, the others
// archives.
const Engine& Mise() {
  static const Engine* engine = new Engine(
      Build("mise", "2026.8.5", "https://github.com/jdx/mise/releases/download", "v2026.8.5",
            {
                {"darwin/arm64", "mise-v2026.8.5-macos-arm64.tar.gz", "tar.gz", "mise/bin/mise",
                 28321604, "85983a9b88e36ba3211bcb4b2e5f81ea8d27708527d9100cde865e92f48a3ec2"},
                {"darwin/amd64", "mise-v2026.8.5-macos-x64.tar.gz", "tar.gz", "mise/bin/mise",
                 36954216, "1c44e614184f1a33cc95385c6189209b04e0b6fe8de851bdafd9d1807fd58dde"},
                {"linux/arm64", "mise-v2026.8.5-linux-arm64-musl.tar.gz", "tar.gz", "mise/bin/mise",
                 35651812, "0927679e8a95d1f4ef99357159d59d6788ba8fc2103d88b40cce0d65d2109b90"},
                {"linux/amd64", "mise-v2026.8.5-linux-x64-musl.tar.gz", "tar.gz", "mise/bin/mise",
                 32519133, "0e766621c2a1c07d9d2bb645dff26692c7c2dace107059412b2ee5d87ff0779a"},
                {"windows/arm64", "mise-v2026.8.5-windows-arm64.exe", "raw", "", 120113664,
                 "0f94d7ac1bd9c3f04d8420d936fbf9cb64c58d7aec3f91dfd89c626985d62f78"},
                {"windows/amd64", "mise-v2026.8.5-windows-x64.exe", "raw", "", 145616896,
                 "4dc594bf1964ac4c49a63216c88dadbad924bbcc0e59408cbdfcbe0872d528ab"},
            }));
  return *engine;
}

// The file names carry no version, so only the tag in the URL tells releases apart. The Windows
// archives are zip files whose member ends in ".exe".
const Engine& ProcessCompose() {
  static const Engine* engine = new Engine(
      Build("process-compose", "1.120.0",
            "https://github.com/F1bonacc1/process-compose/releases/download", "v1.120.0",
            {
                {"darwin/arm64", "process-compose_darwin_arm64.tar.gz", "tar.gz", "process-compose",
                 14856147, "21c83530a13e156d207be17db4d9fe6b76629ca9ac33560554cf2f416b1d8e4b"},
                {"darwin/amd64", "process-compose_darwin_amd64.tar.gz", "tar.gz", "process-compose",
                 15758391, "844756b341772fdcb9f4abe076c041077cde0128e5c06d4afa0c1d41bc316663"},
                {"linux/arm64", "process-compose_linux_arm64.tar.gz", "tar.gz", "process-compose",
                 14416617, "c5f4fcfc63e849279ac531bce2394a918fb28746339088a7d3d02bb5fb218a68"},
                {"linux/amd64", "process-compose_linux_amd64.tar.gz", "tar.gz", "process-compose",
                 15667767, "3792e1ed9f383832eb2362154444e8564fbc8e7e8e7cff8754c68aea5eca086e"},
                {"windows/arm64", "process-compose_windows_arm64.zip", "zip", "process-compose.exe",
                 14350122, "bf5cda823d0b6d0bcf454da0f786d1a140b5f27dbcc10c2162aa8cb7a3d363e9"},
                {"windows/amd64", "process-compose_windows_amd64.zip", "zip", "process-compose.exe",
                 15780433, "69099fb6ddd65e03a6a1b4c53ce887d2d04b3e601fe1ebb5b8d6f40e2d010634"},
            }));
  return *engine;
}

namespace internal {

// Configured bases come first, in their order, and the release base last if allowed. With release
// base R, an asset at R/v1/a.zip and bases "M/" and "M", the result is M/v1/a.zip once, then
// R/v1/a.zip.
Result<std::vector<std::string>> AssetURLs(const Engine& engine, const Asset& asset,
                                           const std::vector<std::string>& base_urls,
                                           bool allow_release_fallback) {
  const std::string release(TrimBase(engine.release_base_url));
  const std::string url(TrimSpace(asset.url));
  // The added slash makes the match end at a path boundary, so a URL under "R-old" is not taken
  // for one under "R".
  if (release.empty() || !HasPrefix(url, release + "/")) {
    // Without a relative path the configured bases cannot be applied, so the call fails instead of
    // quietly ignoring them. With none configured, the asset's own URL is the only result,
    // whatever allow_release_fallback says.
    if (!base_urls.empty()) {
      return Errorf("%s does not declare a compatible release base URL", engine.name);
    }
    return std::vector<std::string>{url};
  }
  const std::string relative = url.substr(release.size() + 1);
  std::vector<std::string> bases = base_urls;
  if (allow_release_fallback) bases.push_back(release);
  // Reached when no base is configured and the release fallback is off.
  if (bases.empty()) return Errorf("%s has no configured download source", engine.name);
  std::vector<std::string> urls;
  for (const std::string& base : bases) {
    std::string candidate = std::string(TrimBase(base)) + "/" + relative;
    // A linear search drops duplicates while keeping the order in which sources are listed.
    if (std::find(urls.begin(), urls.end(), candidate) == urls.end()) urls.push_back(candidate);
  }
  return urls;
}

// Units are powers of 1024, with a decimal only for MB: 1023 gives "1023 B", 2048 gives "2 KB" and
// 14446512 gives "13.8 MB". Just below the MB limit, 1048575 rounds to "1024 KB".
std::string FormatBytes(int64_t bytes) {
  if (bytes >= 1048576) return Sprintf("%.1f MB", static_cast<double>(bytes) / 1048576);
  if (bytes < 1024) return Sprintf("%d B", bytes);
  return Sprintf("%.0f KB", static_cast<double>(bytes) / 1024);
}

}  // namespace internal
}  // namespace pluvo::runtime::engines
