// Manager: turns a pinned engine into the path of a verified executable: a configured path, a
// copy shipped in the bundle directory, or a managed copy below <root>/engines that it
// downloads over HTTPS, checks for exact size and SHA-256, extracts and records in a receipt.
//
//   engines::Manager engines({.root = runtime_root});
//   PLUVO_ASSIGN_OR_RETURN(std::string mise,
//                          engines.ResolveWithBaseURLs(ctx, engines::Mise(), "", mirrors));
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "packages/runtime/engines/engine.h"
#include "packages/runtime/syncutil/keyed.h"

namespace pluvo::runtime::engines {

// Receives human-readable progress lines, each ending with a line feed.
using Output = std::function<void(std::string_view line)>;

// The error a download whose body has the right size but another digest ends with.
const Error& ErrChecksumMismatch();  // "engine checksum mismatch"

// Downloads running at once across all engines.
inline constexpr int kDownloadSlots = 3;

struct ManagerOptions {
  std::string root;        // the runtime directory's root
  std::string bundle_dir;  // optional directory of ready executables
  // Null: a client with a 15-minute limit per request.
  std::shared_ptr<const httpclient::Client> client;
  std::string os;    // empty: kHostOS
  std::string arch;  // empty: kHostArch
};

// Safe to use from many threads; resolutions of one engine, version and platform take turns.
class Manager {
 public:
  explicit Manager(ManagerOptions options);

  [[nodiscard]] Result<std::string> ResolveWithBaseURLsAndOutputPolicy(
      const Context& ctx, const Engine& engine, std::string_view configured,
      const std::vector<std::string>& base_urls, bool allow_release_fallback, const Output& output);
  [[nodiscard]] Result<std::string> ResolveWithBaseURLsAndOutput(
      const Context& ctx, const Engine& engine, std::string_view configured,
      const std::vector<std::string>& base_urls, const Output& output);
  [[nodiscard]] Result<std::string> ResolveWithBaseURLsPolicy(
      const Context& ctx, const Engine& engine, std::string_view configured,
      const std::vector<std::string>& base_urls, bool allow_release_fallback);
  [[nodiscard]] Result<std::string> ResolveWithBaseURLs(const Context& ctx, const Engine& engine,
                                                        std::string_view configured,
                                                        const std::vector<std::string>& base_urls);
  [[nodiscard]] Result<std::string> Resolve(const Context& ctx, const Engine& engine,
                                            std::string_view configured);
  // Without a configured path, an executable of the engine's name on the search path wins.
  [[nodiscard]] Result<std::string> ResolvePreferred(const Context& ctx, const Engine& engine,
                                                     std::string_view configured);

  const std::string& root() const { return options_.root; }

 private:
  [[nodiscard]] Result<std::string> ResolveManaged(const Context& ctx, const Engine& engine,
                                                   const Asset& asset,
                                                   const std::vector<std::string>& urls,
                                                   const Output& output);
  [[nodiscard]] Error Download(const Context& ctx, const Asset& asset,
                               const std::vector<std::string>& urls, const std::string& file,
                               const Output& output);
  [[nodiscard]] Error DownloadURL(const Context& ctx, const Asset& asset, const std::string& url,
                                  const std::string& file, const Output& output);
  [[nodiscard]] Error AcquireSlot(const Context& ctx);
  void ReleaseSlot();

  ManagerOptions options_;
  syncutil::Keyed locks_;
  std::mutex slots_mu_;
  std::condition_variable_any slots_cv_;
  int slots_used_ = 0;
};

namespace internal {

// Writes "下载进度 <percent>% (<written> / <total>)" lines: the first at 9 %, then whenever the
// percentage has grown by 10 or reached 100.
class DownloadProgress {
 public:
  DownloadProgress(const Output& output, int64_t total) : output_(output), total_(total) {}
  void Add(int64_t n);

 private:
  const Output& output_;
  int64_t total_;
  int64_t written_ = 0;
  int64_t last_ = -1;
};

}  // namespace internal

// The temporary files an engine's installation draws in its directory
// (<root>/engines/<name>/<version>/<os>/<arch>): the download, the binary before its rename
// and the receipt before its rename (the managed Git's too), each a prefix and mkostemp's six
// letters or digits. What a kill left of them is removed as the runtime opens.
inline constexpr int kEngineDirDepth = 4;
[[nodiscard]] bool IsInstallTempName(std::string_view name);

// The lower-case hex SHA-256 of a file's content, of at most 200 MiB plus one byte.
[[nodiscard]] Result<std::string> FileSHA256(const std::string& path);

// The string fields of the JSON object in a receipt file, by name (fields of other types
// left out); nothing when the file cannot be read or holds no JSON object.
[[nodiscard]] std::optional<std::map<std::string, std::string>> ReadReceiptText(
    const std::string& path);

// The absolute path of an executable: a text with a "/" names it, a bare name is looked up in
// the server's search path.
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

}  // namespace pluvo::runtime::engines
