// The artifact store on one 200 MiB file, in the same run: Put (a streamed, hashed and
// flushed copy into the store) then Read (verification by hash, then the stream read to its
// end) against bare loops over the same file: reading and hashing it once, and the same
// durable copy and read-back a store must make (copy with hashing, fsync, read and hash).
// Resident memory must not grow with the artifact.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja generation_artifacts_bench
//   bin/generation_artifacts_bench [--mib=200] [--rounds=3]
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "packages/base/context.h"
#include "packages/generationengine/artifacts/store.h"

namespace {

using namespace pluvo;
using namespace generationengine;
using Seconds = std::chrono::duration<double>;

// 1 MiB, used for the source blocks, the bare loops and the read from the store, so the sides
// compared here ask for data in equal pieces.
constexpr size_t kBuffer = size_t{1} << 20;

double Timed(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's rounds in order. The vector must not be empty;
// three rounds give index 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long StatusKiB(const char* key) { return pluvo::bench::SelfStatus(key, -1); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Feeds the source file to Put. A failed open is not reported by the constructor: the descriptor
// is then -1, and the first Read returns the error.
class FileStream final : public ByteStream {
 public:
  explicit FileStream(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) return Error("read failed");
    // Zero means the end of the file, the same convention the reading loop in main relies on.
    return static_cast<size_t>(n);
  }
  Error Close() override {
    ::close(fd_);
    return {};
  }

 private:
  int fd_;
};

// Reads fd to its end, hashing when asked; the byte count.
size_t Drain(int fd, bool hash, int copy_to = -1) {
  std::vector<char> buffer(kBuffer);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) Fail("read failed");
    if (n == 0) break;
    if (hash) EVP_DigestUpdate(md, buffer.data(), n);
    // A partial write counts as a failure; there is no retry for the rest of the block.
    if (copy_to >= 0 && ::write(copy_to, buffer.data(), n) != n) Fail("write failed");
    total += static_cast<size_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest itself is dropped. Finishing it belongs to the cost of hashing, which is what the
  // bare loops measure.
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  return total;
}

// The first matching argument wins. For "mib" the prefix is "--mib=", so "--mib=50" gives 50.
int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = Flag(argc, argv, "mib", 200);
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 3));
  // Shifting by 20 turns MiB into bytes: 200 becomes 209,715,200. The size is thus a whole number
  // of 1 MiB blocks, and the loop below writes exactly that many bytes.
  const size_t size = static_cast<size_t>(mib) << 20;
  // An array and not a pointer to a literal, because mkdtemp overwrites the X characters.
  char pattern[] = "/tmp/artifactbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  const std::string source = dir + "/source.bin";
  {
    std::vector<char> block(kBuffer);
    // The bytes run 7, 138, 13 and so on modulo 256. As 131 is odd, all 256 values appear before
    // the pattern repeats.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // The enclosing block ends the stream's life, which flushes and closes the file before
    // anything reads it.
    std::ofstream out(source, std::ios::binary);
    for (size_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  Result<std::unique_ptr<artifacts::Store>> store =
      artifacts::Store::Open(dir + "/store", static_cast<int64_t>(size));
  if (!store.ok()) Fail(store.error().Message());
  // Taken after the source is written and the store is open, so neither counts as growth. VmHWM is
  // a peak that does not fall as memory is freed, so its difference shows only what the rounds add
  // above the earlier peak.
  const long rss_before = StatusKiB("VmRSS:");
  const long hwm_before = StatusKiB("VmHWM:");

  std::vector<double> ours, reads, read_hash, copy_back;
  // Each round runs all three measurements, so a slow spell of the machine tends to touch all of
  // them and not just one.
  for (int round = 0; round < rounds; ++round) {
    read_hash.push_back(Timed([&] {
      int fd = ::open(source.c_str(), O_RDONLY);
      if (Drain(fd, true) != size) Fail("short read");
      ::close(fd);
    }));
    copy_back.push_back(Timed([&] {
      // O_EXCL below refuses an existing file, hence a new name per round. The copies stay until
      // the end: three rounds of 200 MiB need 800 MiB for source and copies, besides what the
      // store keeps.
      const std::string copy = dir + "/copy-" + std::to_string(round);
      int in = ::open(source.c_str(), O_RDONLY);
      int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      Drain(in, true, out);
      ::fsync(out);
      ::close(out);
      ::close(in);
      int back = ::open(copy.c_str(), O_RDONLY);
      // The length check on the read-back also covers the copying step above, whose own count is
      // not looked at.
      if (Drain(back, true) != size) Fail("short copy");
      ::close(back);
    }));
    ours.push_back(Timed([&] {
      ArtifactInput input{
          .key = "round-" + std::to_string(round),
          .kind = "video",
          .mime_type = "video/mp4",
          .open = [&](const Context&) -> Result<std::unique_ptr<ByteStream>> {
            return std::unique_ptr<ByteStream>(std::make_unique<FileStream>(source));
          }};
      Result<Asset> asset = (*store)->Put(Context::Background(), input);
      if (!asset.ok()) Fail(asset.error().Message());
      // Starts once Put has succeeded. This span lies inside the one timed for ours, so the Read
      // figure is a part of the total and not an addition to it.
      const auto read_start = std::chrono::steady_clock::now();
      Result<std::unique_ptr<ByteStream>> in = (*store)->Read(Context::Background(), *asset);
      if (!in.ok()) Fail(in.error().Message());
      std::vector<char> buffer(kBuffer);
      size_t total = 0;
      for (;;) {
        Result<size_t> n = (*in)->Read(buffer.data(), buffer.size());
        if (!n.ok()) Fail(n.error().Message());
        if (*n == 0) break;
        total += *n;
      }
      (void)(*in)->Close();
      if (total != size) Fail("short artifact");
      reads.push_back(Seconds(std::chrono::steady_clock::now() - read_start).count());
    }));
  }
  const long rss_after = StatusKiB("VmRSS:");
  const long hwm_after = StatusKiB("VmHWM:");

  const double ours_s = Median(ours);
  std::printf("%d MiB artifact, median of %d rounds\n", mib, rounds);
  std::printf("bare read + hash          : %7.3f s\n", Median(read_hash));
  std::printf("bare copy + fsync + verify: %7.3f s\n", Median(copy_back));
  std::printf("store Put then Read       : %7.3f s\n", ours_s);
  std::printf("  of which Read            : %7.3f s\n", Median(reads));
  // The targets are only printed. Missing one does not change the exit status; only a failed step
  // does, through Fail.
  std::printf("ratio to read + hash      : %7.2f x (target at most 1.5; Put flushes the copy)\n",
              ours_s / Median(read_hash));
  std::printf("Read alone to read + hash : %7.2f x\n", Median(reads) / Median(read_hash));
  std::printf("ratio to the same bare work: %6.2f x\n", ours_s / Median(copy_back));
  // The figures are in KiB, so a growth of 16,384 prints as 16.0 MiB. The current figure can be
  // negative when memory was given back during the rounds.
  std::printf("resident memory growth    : %7.1f MiB now, %.1f MiB peak (target < 16)\n",
              (rss_after - rss_before) / 1024.0, (hwm_after - hwm_before) / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
