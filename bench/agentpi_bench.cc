// The pi engine's two heavy paths against bare baselines in the same run:
// 1. a prompt carrying a 48 MiB image (read, base64, the command line, the RPC write and the
//    reply) against writing a line of the same size to the same child: time, and peak RSS
//    growth against the line's size;
// 2. reading 200,000 streamed text deltas through the RPC client (line, decode, queue, the
//    delta's own decode) against a bare JSON-lines read of the same output.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/agentpi/config.h"
#include "packages/agentpi/engine.h"
#include "packages/agentpi/rpc_client.h"
#include "packages/base/subprocess.h"

namespace {

using namespace pluvo;
using namespace pluvo::agentpi;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long PeakRSSKiB() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long CurrentRSSKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::shared_ptr<RPCClient> StartChild(const std::string& exe, std::vector<std::string> args) {
  auto client = RPCClient::Start(
      Context::Background(),
      {.executable = exe, .arguments = std::move(args), .environment = {"PATH=/usr/bin:/bin"}});
  if (!client.ok()) {
    std::fprintf(stderr, "start: %s\n", client.error().Message().c_str());
    std::exit(1);
  }
  return *client;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string child = PLUVO_AGENTPI_BENCH_CHILD;

  // 1. The 48 MiB image prompt.
  const std::string image = dir + "/agentpi-bench.png";
  {
    std::string png = "\x89PNG\r\n\x1A\n";
    png.resize(kMaxImageBytes, 'x');
    std::ofstream(image, std::ios::binary) << png;
  }
  auto resolver = std::make_shared<AttachmentResolverFunc>(
      [&](const Context&, const agent::Attachment&) -> Result<ResolvedAttachment> {
        return ResolvedAttachment{.kind = std::string(kAttachmentLocalImage), .path = image};
      });
  auto client = StartChild(child, {});
  const long rss_before = CurrentRSSKiB();
  auto started = Clock::now();
  size_t line_bytes = 0;
  {
    PreparedAttachments prepared;
    agent::Attachment a;
    a.id = "img";
    if (Error err = PrepareAttachments(Context::Background(), resolver.get(), {a}, &prepared)) {
      std::fprintf(stderr, "prepare: %s\n", err.Message().c_str());
      return 1;
    }
    std::string line = agentpi::internal::PromptParams("describe", &prepared.images);
    line_bytes = line.size();
    Result<std::string> reply = client->Call(Context::Background(), "prompt", std::move(line));
    if (!reply.ok()) {
      std::fprintf(stderr, "prompt: %s\n", reply.error().Message().c_str());
      return 1;
    }
  }
  const double prompt_s = Seconds(started);
  const long rss_peak = PeakRSSKiB();
  client->Close().Ignore();

  // The bare baseline: the same number of bytes as one line to the same child.
  auto bare = StartChild(child, {});
  std::string same(line_bytes - 40, 'x');
  started = Clock::now();
  Result<std::string> bare_reply =
      bare->Call(Context::Background(), "prompt", R"({"message":")" + same + R"("})");
  const double bare_s = Seconds(started);
  bare->Close().Ignore();
  same.clear();
  same.shrink_to_fit();
  ::unlink(image.c_str());
  std::printf(
      "image prompt: line %.1f MiB, %.3f s against a bare %.3f s write (%.2fx); "
      "peak RSS growth %.1f MiB = %.2f line sizes\n",
      line_bytes / 1048576.0, prompt_s, bare_s, prompt_s / bare_s, (rss_peak - rss_before) / 1024.0,
      (rss_peak - rss_before) * 1024.0 / static_cast<double>(line_bytes));
  (void)bare_reply;

  // 2. Streamed deltas.
  const int kDeltas = 200000;
  const std::string stream = dir + "/agentpi-bench-deltas.jsonl";
  {
    std::ofstream out(stream);
    for (int i = 0; i < kDeltas; ++i) {
      out << R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"word )"
          << i << R"( ","partial":{"role":"assistant","content":[{"type":"text","text":"..."}]}}})"
          << "\n";
    }
  }
  // The child writes the stream in batches of 256 lines and waits for an acknowledgement line
  // after each, as pi's pace never runs 512 events ahead of the engine.
  auto reader = StartChild(PLUVO_AGENTPI_BENCH_CHILD, {"stream", stream});
  std::shared_ptr<Wakeup> wake = reader->EnsureWakeup();
  started = Clock::now();
  int seen = 0;
  size_t delta_bytes = 0;
  while (true) {
    uint64_t generation = wake->Generation();
    if (auto event = reader->TryNextEvent()) {
      nlohmann::json update = nlohmann::json::parse((*event)["assistantMessageEvent"].text());
      delta_bytes += update["delta"].get_ref<const std::string&>().size();
      if (++seen % 256 == 0) reader->Send(Context::Background(), "{}").Ignore();
      continue;
    }
    if (reader->Done().Fired()) break;
    wake->WaitUntil(generation, Clock::now() + std::chrono::seconds(1));
  }
  const double client_s = Seconds(started);
  reader->Close().Ignore();

  auto raw = Subprocess::Start(Context::Background(), {.path = PLUVO_AGENTPI_BENCH_CHILD,
                                                       .args = {"stream", stream},
                                                       .env = {"PATH=/usr/bin:/bin"}});
  started = Clock::now();
  int raw_lines = 0;
  while (true) {
    auto line = (*raw)->ReadLine(kDefaultMaxMessageBytes);
    if (!line.ok() || !*line) break;
    if (++raw_lines % 256 == 0) (*raw)->WriteStdin("{}\n").Ignore();
  }
  const double raw_s = Seconds(started);
  (*raw)->Close();
  ::unlink(stream.c_str());
  std::printf(
      "deltas: %d decoded at %.0f/s (%zu delta bytes) against a bare JSON-lines read of "
      "%d lines at %.0f/s (%.2fx the time)\n",
      seen, seen / client_s, delta_bytes, raw_lines, raw_lines / raw_s, client_s / raw_s);
  return seen == kDeltas ? 0 : 1;
}
