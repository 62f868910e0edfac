// The pinned engines: one version of each external program the runtime library depends on,
// with one release file per platform whose size and SHA-256 digest are fixed here. Callers
// may pass an engine of their own (tests serve stand-in assets that way).
//
//   engines::Engine mise = engines::Mise();
//   const engines::Asset* asset = mise.Find("linux/amd64");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::runtime::engines {

// The platform this binary was built for, in the table's words.
inline constexpr std::string_view kHostOS = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kHostArch = "arm64";
#else
inline constexpr std::string_view kHostArch = "amd64";
#endif

struct Asset {
  std::string url;     // release base URL, "/", release tag, "/", file name
  std::string sha256;  // 64 lower-case hex characters
  int64_t size = 0;
  std::string format;  // "raw", "tar.gz" or "zip"
  std::string member;  // the executable inside the archive; empty for "raw"
};

struct Engine {
  std::string name;  // also the executable's file name
  std::string version;
  std::string release_base_url;
  std::map<std::string, Asset> assets;  // by "os/arch"

  const Asset* Find(const std::string& platform) const {
    auto it = assets.find(platform);
    return it == assets.end() ? nullptr : &it->second;
  }
};

const Engine& Micromamba();
const Engine& Mise();
const Engine& ProcessCompose();

namespace internal {

// The download locations of an asset: each configured base URL, then the release base URL
// when the fallback is allowed, each with the asset's path below the release base.
[[nodiscard]] Result<std::vector<std::string>> AssetURLs(const Engine& engine, const Asset& asset,
                                                         const std::vector<std::string>& base_urls,
                                                         bool allow_release_fallback);

// "1.0 MB", "2 KB", "1023 B".
std::string FormatBytes(int64_t bytes);

}  // namespace internal
}  // namespace pluvo::runtime::engines
