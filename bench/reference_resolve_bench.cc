// ResolveLocal of a 100 MiB video in data mode against reading the same file and
// Base64-encoding it bare, in one run. Each side runs in a child process of its own, so
// its peak resident memory (from wait4) is its own; an idle child gives the base to
// subtract. Prints one JSON document with the times, the peaks and their ratios.
//
//   build/bin/reference_resolve_bench [size in MiB, default 100]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "packages/base/base64.h"
#include "packages/base/context.h"
#include "services/server/internal/service/generation/inputs/reference_resolver.h"

namespace inputs = pluvo::service::generation::inputs;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The library as the resolver sees it: one video whose content is a file, read whole and
// encoded into the data URI the way the media facade answers it.
class FileLibrary : public inputs::MediaReferenceSource {
 public:
  explicit FileLibrary(std::string path) : path_(std::move(path)) {}
  pluvo::Result<std::string> DataURIValue(const inputs::ReferenceMediaAsset& asset) override {
    std::string uri = "data:" + asset.mime_type + ";base64,";
    {
      const std::string bytes = ReadFile(path_);
      uri.reserve(uri.size() + (bytes.size() + 2) / 3 * 4);
      pluvo::AppendBase64(&uri, bytes);
    }
    return uri;
  }
  pluvo::Result<inputs::FoundAsset<inputs::ReferenceMediaAsset>> Get(std::string_view id) override {
    return inputs::FoundAsset<inputs::ReferenceMediaAsset>{
        {.id = std::string(id),
         .kind = "video",
         .mime_type = "video/mp4",
         .size_bytes = static_cast<int64_t>(std::filesystem::file_size(path_)),
         .url = "/api/v1/media-assets/big/content",
         .file_path = path_},
        true};
  }

 private:
  std::string path_;
};

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs fn in a child; its wall time and peak resident set.
Sample InChild(const std::function<size_t()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const size_t produced = fn();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double out[2] = {seconds, static_cast<double>(produced)};
    if (write(fds[1], out, sizeof out) != sizeof out) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  double in[2] = {0, 0};
  if (read(fds[0], in, sizeof in) != sizeof in) std::abort();
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {in[0], usage.ru_maxrss};
}

Sample Best(const std::function<size_t()>& fn, int runs) {
  Sample best{1e30, 0};
  for (int i = 0; i < runs; ++i) {
    Sample s = InChild(fn);
    best.seconds = std::min(best.seconds, s.seconds);
    best.peak_kib = std::max(best.peak_kib, s.peak_kib);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  char dir_template[] = "/tmp/reference-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string path = dir + "/video.mp4";
  {
    std::mt19937_64 random(7);
    std::string chunk(1 << 20, '\0');
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < mib; ++i) {
      for (size_t j = 0; j + 8 <= chunk.size(); j += 8) {
        const uint64_t v = random();
        std::memcpy(chunk.data() + j, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const size_t encoded_size = (mib * (1 << 20) + 2) / 3 * 4;
  ReadFile(path);  // the page cache holds the file for both sides

  const int runs = 5;
  const Sample idle = Best([] { return size_t{0}; }, runs);
  const Sample bare = Best(
      [&] {
        const std::string bytes = ReadFile(path);
        const std::string encoded = pluvo::EncodeBase64(bytes);
        return encoded.size();
      },
      runs);
  const Sample resolved = Best(
      [&] {
        inputs::ReferenceResolver resolver(std::make_shared<FileLibrary>(path), nullptr);
        inputs::ReferenceResolutionPolicy policy{
            .accepts_reference_urls = true, .kind = "video", .allows_video = true};
        pluvo::generationengine::Request request{
            .kind = "video",
            .project_id = "p1",
            .reference_urls = {"http://127.0.0.1:8080/api/v1/media-assets/big/content"}};
        auto out = resolver.ResolveLocal(pluvo::Context(), policy, std::move(request));
        if (!out.ok() || out->reference_metadata.size() != 1) std::abort();
        return out->reference_urls.front().size();
      },
      runs);

  const double mb = 1024.0;
  const double bare_peak = static_cast<double>(bare.peak_kib - idle.peak_kib) / mb;
  const double resolve_peak = static_cast<double>(resolved.peak_kib - idle.peak_kib) / mb;
  const double encoded_mb = static_cast<double>(encoded_size) / (1 << 20);
  std::printf(
      "{\"fileMiB\": %zu, \"encodedMiB\": %.1f, \"bareSeconds\": %.4f, \"resolveSeconds\": %.4f, "
      "\"timeRatio\": %.3f, \"barePeakMiB\": %.1f, \"resolvePeakMiB\": %.1f, "
      "\"resolvePeakOverEncoded\": %.3f, \"barePeakOverEncoded\": %.3f}\n",
      mib, encoded_mb, bare.seconds, resolved.seconds, resolved.seconds / bare.seconds, bare_peak,
      resolve_peak, resolve_peak / encoded_mb, bare_peak / encoded_mb);
  std::filesystem::remove_all(dir);
  return 0;
}
