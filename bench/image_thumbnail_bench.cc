// Image thumbnails: the cold render of GenerateLeased against the `vipsthumbnail` command
// on the same 4000 x 3000 JPEG (made with ffmpeg in the run) at the same size and quality,
// the latency of a cache hit, and 20 parallel requests for one new key (exactly one may
// render). The command's figure includes its process start; the start alone, measured on a
// 16 x 16 image, is printed beside it, and the library call the command makes is timed
// in-process as a second baseline.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja image_thumbnail_bench
//   bin/image_thumbnail_bench [--rounds=9]
#include <stdlib.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "services/server/internal/service/imagepreview/service.h"

namespace {

using namespace pluvo;
using Clock = std::chrono::steady_clock;
namespace imagepreview = pluvo::service::imagepreview;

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

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  char pattern[] = "/tmp/thumbbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string source = dir + "/photo.jpg";
  const std::string tiny = dir + "/tiny.jpg";
  Run("ffmpeg -v error -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 3 -y " + source);
  Run("ffmpeg -v error -f lavfi -i color=c=gray:size=16x16 -frames:v 1 -y " + tiny);

  std::vector<double> ours, command, start_only, library;
  for (int r = 0; r < rounds; ++r) {
    auto thumbs = imagepreview::NewService(dir + "/cache-" + std::to_string(r), 960, 80);
    ours.push_back(Measure([&] {
      auto got = thumbs->GenerateLeased(Context::Background(), source);
      if (!got.ok() || got->result.cache_hit) {
        std::fprintf(stderr, "render failed: %s\n",
                     got.ok() ? "hit" : got.error().Message().c_str());
        std::exit(1);
      }
      got->release();
    }));
    command.push_back(Measure(
        [&] { Run("vipsthumbnail " + source + " -s 960 -o " + dir + "/vt-%s.jpg[Q=80]"); }));
    // What the command does, without its process start: the library's own thumbnail call.
    library.push_back(Measure([&] {
      VipsImage* thumb = nullptr;
      if (vips_thumbnail(source.c_str(), &thumb, 960, nullptr) != 0 ||
          vips_jpegsave(thumb, (dir + "/lib.jpg").c_str(), "Q", 80, nullptr) != 0) {
        std::exit(1);
      }
      g_object_unref(thumb);
    }));
    start_only.push_back(
        Measure([&] { Run("vipsthumbnail " + tiny + " -s 960 -o " + dir + "/vt-%s.jpg[Q=80]"); }));
  }

  auto warm = imagepreview::NewService(dir + "/cache-hit", 960, 80);
  if (!warm->Generate(source).ok()) return 1;
  std::vector<double> hits;
  for (int i = 0; i < 2000; ++i) {
    hits.push_back(Measure([&] {
      auto got = warm->GenerateLeased(Context::Background(), source);
      if (!got.ok() || !got->result.cache_hit) std::exit(1);
      got->release();
    }));
  }

  auto shared = imagepreview::NewService(dir + "/cache-parallel", 960, 80);
  std::atomic<int> renders{0}, failures{0};
  double parallel = Measure([&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 20; ++i) {
      callers.emplace_back([&] {
        auto got = shared->GenerateLeased(Context::Background(), source);
        if (!got.ok()) {
          ++failures;
          return;
        }
        if (!got->result.cache_hit) ++renders;
        got->release();
      });
    }
    for (auto& t : callers) t.join();
  });

  double ours_ms = Median(ours);
  double command_ms = Median(command);
  double start_ms = Median(start_only);
  std::printf("cold render 4000x3000 -> 960x720 (median of %d)\n", rounds);
  std::printf("  GenerateLeased        %8.1f ms\n", ours_ms);
  std::printf("  vipsthumbnail         %8.1f ms  (process start alone %.1f ms)\n", command_ms,
              start_ms);
  std::printf("  ratio                 %8.2f x  (against the command less its start: %.2f x)\n",
              ours_ms / command_ms, ours_ms / std::max(0.1, command_ms - start_ms));
  std::printf("  vips_thumbnail call   %8.1f ms  ratio %.2f x\n", Median(library),
              ours_ms / Median(library));
  std::printf("cache hit               %8.3f ms median, %.3f ms p99\n", Median(hits), [&] {
    std::sort(hits.begin(), hits.end());
    return hits[hits.size() * 99 / 100];
  }());
  std::printf("20 parallel, one key    %8.1f ms, renders %d, failures %d\n", parallel,
              renders.load(), failures.load());
  std::filesystem::remove_all(dir);
  return renders.load() == 1 && failures.load() == 0 ? 0 : 1;
}
