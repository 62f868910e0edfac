// Plug-in calls, one child process each, in the same run as their bare baselines:
//  - rounds of 100 concurrent poll calls of a trivial plug-in (a shell script that reads the
//    request and answers one update) against 100 concurrent bare spawn-and-wait of /bin/true;
//    the bare spawn of the script itself (no protocol) shows what the script's own start
//    costs;
//  - one 200 MiB artifact sent through a poll call in 64 KiB Base64 chunks (lines encoded
//    before the run, so the plug-in's side costs what cat costs) into a sink that reads it to
//    its end, against cat of the same file through a pipe, with the peak resident memory
//    growth of the call.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja plugin_process_bench
//   bin/plugin_process_bench [--calls=100] [--rounds=10] [--mib=200] [--artifact-rounds=3]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "packages/base/base64.h"
#include "packages/base/context.h"
#include "packages/generationengine/pluginrpc/remote.h"

namespace {

using namespace pluvo;
using namespace generationengine;
using namespace generationengine::pluginrpc;
using Seconds = std::chrono::duration<double>;

// Reads its request and answers one update, as a plug-in with nothing to do would.
constexpr char kTrivialPlugin[] = R"sh(#!/bin/sh
read -r request
echo '{"protocol":1,"done":true,"update":{"Status":"running","Progress":50}}'
)sh";

// Hands its artifact over in one poll: the chunk lines of "chunks.jsonl" in its directory,
// encoded beforehand, so the plug-in's side costs what cat of them costs and the figure is
// the host's.
constexpr char kArtifactPlugin[] = R"sh(#!/bin/sh
read -r request
echo '{"protocol":1,"artifact":{"id":1,"key":"bench/out/a.mp4","kind":"video","mimeType":"video/mp4"}}'
read -r command
cat chunks.jsonl
read -r asset
echo '{"protocol":1,"done":true,"update":{"Status":"completed"}}'
)sh";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double Timed(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long StatusKiB(const char* key) { return pluvo::bench::SelfStatus(key, -1); }

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

void WriteExecutable(const std::string& path, const char* text) {
  std::ofstream(path) << text;
  if (::chmod(path.c_str(), 0700) != 0) Fail("chmod " + path);
}

// posix_spawn and waitpid, stdin and stdout on /dev/null: the least a child costs.
void SpawnAndWait(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) Fail("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One round: calls threads started together, each running fn once; the round's seconds.
double ConcurrentRound(int calls, const std::function<void()>& fn) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      fn();
    });
  }
  while (ready.load() < calls) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Reads the artifact to its end, counting its bytes.
Client ArtifactClient(const std::string& exe, size_t* received) {
  Client client{.executable = exe};
  client.artifact_storage = ArtifactStorage{
      .service = "generation-artifacts@1", .namespace_path = "bench/out/", .kinds = {"video"}};
  client.artifacts = [received](const Context& ctx, const ArtifactInput& input) -> Result<Asset> {
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> stream, input.open(ctx));
    std::vector<char> buffer(size_t{1} << 20);
    size_t total = 0;
    for (;;) {
      PLUVO_ASSIGN_OR_RETURN(size_t n, stream->Read(buffer.data(), buffer.size()));
      if (n == 0) break;
      total += n;
    }
    (void)stream->Close();
    *received = total;
    return Asset{
        .kind = input.kind, .url = "generation-artifact://bench", .mime_type = "video/mp4"};
  };
  return client;
}

// The source file as the chunk lines of artifact 1, 64 KiB of bytes each, then the end.
void WriteChunkLines(const std::string& source, const std::string& lines) {
  std::ifstream in(source, std::ios::binary);
  std::ofstream out(lines, std::ios::binary);
  std::string block(65536, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    out << R"({"protocol":1,"chunk":{"id":1,"data":")"
        << EncodeBase64(std::string_view(block.data(), static_cast<size_t>(in.gcount())))
        << "\"}}\n";
  }
  out << R"({"protocol":1,"chunk":{"id":1,"eof":true}})"
      << "\n";
}

// cat of the file with its output read through a pipe to the end.
size_t CatThroughPipe(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char cat[] = "/bin/cat";
  std::string file = path;
  char* argv[] = {cat, file.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, cat, &actions, nullptr, argv, environ) != 0) Fail("spawn cat failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  const size_t total = pluvo::bench::CountToEnd(fds[0], size_t{1} << 20);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = std::max(1, Flag(argc, argv, "calls", 100));
  const int rounds = std::max(1, Flag(argc, argv, "rounds", 10));
  const int mib = Flag(argc, argv, "mib", 200);
  const int artifact_rounds = std::max(1, Flag(argc, argv, "artifact-rounds", 3));
  char pattern[] = "/tmp/pluginbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  std::filesystem::create_directories(dir + "/trivial");
  std::filesystem::create_directories(dir + "/artifact");
  const std::string trivial = dir + "/trivial/plugin";
  const std::string artifact = dir + "/artifact/plugin";
  WriteExecutable(trivial, kTrivialPlugin);
  WriteExecutable(artifact, kArtifactPlugin);

  // Concurrent polls, rounds of each kind interleaved so load changes hit all alike.
  Remote poller(Client{.executable = trivial}, ModelRoute{.id = "r", .provider = "bench"},
                std::nullopt, {});
  std::atomic<int> failed{0};
  std::vector<double> ours, bare_true, bare_script;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(ConcurrentRound(calls, [&] {
      Result<TaskUpdate> update = poller.Poll(Context::Background(), TaskHandle{.id = "t"});
      if (!update.ok() || update->progress != 50) failed.fetch_add(1);
    }));
    bare_true.push_back(ConcurrentRound(calls, [] { SpawnAndWait("/bin/true"); }));
    bare_script.push_back(ConcurrentRound(calls, [&] { SpawnAndWait(trivial.c_str()); }));
  }
  if (failed.load() > 0) Fail(std::to_string(failed.load()) + " poll calls failed");
  const double ours_rate = calls / Median(ours);
  const double true_rate = calls / Median(bare_true);
  const double script_rate = calls / Median(bare_script);
  std::printf("%d concurrent poll calls, median of %d rounds\n", calls, rounds);
  std::printf("  poll of the script plug-in     %9.0f calls/s\n", ours_rate);
  std::printf("  bare spawn-and-wait /bin/true  %9.0f calls/s\n", true_rate);
  std::printf("  bare spawn-and-wait the script %9.0f calls/s\n", script_rate);
  std::printf("  ratio against /bin/true %.2fx (target >= 0.5x); against the script %.2fx\n",
              ours_rate / true_rate, ours_rate / script_rate);

  // One large artifact through poll.
  const size_t size = static_cast<size_t>(mib) << 20;
  const std::string source = dir + "/artifact/source.bin";
  {
    std::vector<char> block(size_t{1} << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(source, std::ios::binary);
    for (size_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  WriteChunkLines(source, dir + "/artifact/chunks.jsonl");
  size_t received = 0;
  Remote artifact_poller(ArtifactClient(artifact, &received),
                         ModelRoute{.id = "r", .provider = "bench"}, std::nullopt, {});
  // The peak so far belongs to the concurrent rounds: start the artifact's from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = StatusKiB("VmRSS:");
  std::vector<double> through_poll, through_cat;
  for (int round = 0; round < artifact_rounds; ++round) {
    through_cat.push_back(Timed([&] {
      if (CatThroughPipe(source) != size) Fail("short cat");
    }));
    through_poll.push_back(Timed([&] {
      received = 0;
      Result<TaskUpdate> update =
          artifact_poller.Poll(Context::Background(), TaskHandle{.id = "t"});
      if (!update.ok()) Fail("artifact poll: " + update.error().Message());
      if (received != size) Fail("artifact poll delivered " + std::to_string(received));
    }));
  }
  const long hwm_after = StatusKiB("VmHWM:");
  const double mib_size = static_cast<double>(size) / (1 << 20);
  const double poll_rate = mib_size / Median(through_poll);
  const double cat_rate = mib_size / Median(through_cat);
  std::printf("%d MiB artifact, median of %d rounds\n", mib, artifact_rounds);
  std::printf("  through poll (64 KiB Base64 chunks) %8.0f MiB/s\n", poll_rate);
  std::printf("  cat through a pipe                  %8.0f MiB/s\n", cat_rate);
  std::printf("  ratio %.2fx (target >= 0.3x)\n", poll_rate / cat_rate);
  std::printf("  resident memory %ld KiB before, peak growth %ld KiB (target < 32768 KiB)\n",
              rss_before, std::max(0L, hwm_after - rss_before));

  std::filesystem::remove_all(dir);
  return 0;
}
