// Storage usage: the inventory scan of a 100,000-entry tree (100 directories of 999 files)
// against `du -s` of the same tree, and the cache budget pass over 50,000 thumbnail
// entries that must delete the least recently used half, against `du -s` of the cache and
// a bare unlink loop of the same 25,000 files. The `du` figures include its process start
// (about a millisecond), which is printed beside them. Deleted files are made again
// between rounds, outside the timing.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja storage_bench
//   bin/storage_bench [--rounds=7]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "services/server/internal/service/storage/service.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace {

using namespace pluvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace storage = pluvo::service::storage;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Measure(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return Millis(Clock::now() - start);
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A file of size bytes whose modification time is age_seconds in the past.
void MakeFile(const std::string& path, size_t size, int64_t age_seconds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string data(size, 'x');
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::exit(1);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age_seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::futimens(fd, times);
  ::close(fd);
}

std::string ThumbnailPath(const std::string& cache, int n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", n);
  return cache + "/" + std::string(hex + 62, 2) + "/" + hex + ".jpg";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  char pattern[] = "/tmp/storagebench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string base = fs::canonical(pattern).string();
  Context ctx;

  // The inventory: the workspace category holds exactly the entry limit.
  const std::string tree = base + "/tree";
  for (int d = 0; d < 100; ++d) {
    const std::string dir = tree + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 999; ++f) MakeFile(dir + "/f" + std::to_string(f), 16, 0);
  }
  storage::Service inventory(storage::Options{.workspace_root = tree});
  std::vector<double> scan, du_tree, du_start;
  for (int r = 0; r < rounds; ++r) {
    (void)inventory.Refresh(ctx);
    scan.push_back(Measure([&] { inventory.ScanInventory(ctx); }));
    du_tree.push_back(Measure([&] { Shell("du -s " + tree + " > /dev/null"); }));
    du_start.push_back(Measure([&] { Shell("du -s /dev/null > /dev/null"); }));
  }
  Result<storage::Inventory> sized = inventory.Inspect(ctx);
  const storage::Category& ws = sized->categories[0];
  std::printf("inventory scan, 100,000 entries: %.1f ms (files %lld, partial %s)\n", Median(scan),
              static_cast<long long>(ws.files), ws.partial ? "true" : "false");
  std::printf("du -s of the same tree:          %.1f ms (process start alone %.1f ms)\n",
              Median(du_tree), Median(du_start));
  std::printf("ratio scan / du:                 %.2fx\n", Median(scan) / Median(du_tree));

  // The budget pass: 50,000 entries of 100 bytes, a budget of half of them.
  const std::string ws_root = base + "/cachews";
  service::workspacepaths::WorkspacePaths paths{ws_root};
  const std::string cache = paths.ImageThumbnailCacheDir();
  constexpr int kEntries = 50000;
  for (int n = 0; n < 256; ++n)
    fs::create_directories(fs::path(ThumbnailPath(cache, n)).parent_path());
  auto refill = [&] {
    for (int n = 0; n < kEntries; ++n) {
      const std::string p = ThumbnailPath(cache, n);
      if (::access(p.c_str(), F_OK) != 0) MakeFile(p, 100, kEntries - n);
    }
  };
  refill();
  storage::Service budgeted(
      storage::Options{.workspace_root = ws_root, .cache_max_bytes = int64_t{kEntries / 2} * 100});
  storage::Service roomy(
      storage::Options{.workspace_root = ws_root, .cache_max_bytes = int64_t{1} << 40});
  std::vector<double> pass, plan_only, du_cache, unlink_loop;
  long long removed = 0;
  for (int r = 0; r < rounds; ++r) {
    refill();
    pass.push_back(Measure([&] {
      Result<storage::CleanupResult> done = budgeted.EnforceCacheBudget(ctx);
      removed = done.ok() ? done->removed_files : -1;
    }));
    plan_only.push_back(Measure([&] { (void)roomy.EnforceCacheBudget(ctx); }));
    du_cache.push_back(Measure([&] { Shell("du -s " + cache + " > /dev/null"); }));
    refill();
    unlink_loop.push_back(Measure([&] {
      for (int n = 0; n < kEntries / 2; ++n) ::unlink(ThumbnailPath(cache, n).c_str());
    }));
  }
  std::printf("budget pass, 50,000 entries, 25,000 removed: %.1f ms (removed %lld)\n", Median(pass),
              removed);
  std::printf("budget pass within the budget (plan only):   %.1f ms\n", Median(plan_only));
  std::printf("du -s of the cache:                          %.1f ms\n", Median(du_cache));
  std::printf("bare unlink of the same 25,000 files:        %.1f ms\n", Median(unlink_loop));
  std::printf("ratio pass / (du + unlink):                  %.2fx\n",
              Median(pass) / (Median(du_cache) + Median(unlink_loop)));

  fs::remove_all(base);
  return 0;
}
