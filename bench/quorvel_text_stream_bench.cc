// An 8 MiB answer in 10-byte deltas streamed by a loopback gateway, read through the gateway
// plug-in's text stream (`Recv` until done, the text kept as a caller keeps it) against
// reading the same bytes raw from a socket, in alternating rounds of one run. Prints both
// medians, their ratio (target: at most 3) and the peak resident growth of a streamed read
// (target: below twice the text); exits non-zero when a target is missed.
//
//   quorvel_text_stream_bench [--rounds=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/generationengine/records.h"
#include "packages/providers/protocols/httpstream/httpstream.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/manifest.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "packages/providers/quorvel/text.h"

namespace {

namespace gen = pluvo::generationengine;
namespace quorvel = pluvo::providers::quorvel;
using Clock = std::chrono::steady_clock;
using pluvo::bench::SendAll;

constexpr size_t kTextBytes = size_t{8} << 20;
constexpr size_t kDeltaBytes = 10;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "quorvel_text_stream_bench: %s\n", what.c_str());
  std::exit(1);
}

// The event stream, produced in 64 KiB writes as it is sent.
class EventSource {
 public:
  bool Next(std::string& out) {
    out.clear();
    if (!started_) {
      out +=
          R"(data: {"id":"chat-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant"}}]})"
          "\n\n";
      started_ = true;
    }
    while (out.size() < 65536 && sent_ < kTextBytes) {
      const size_t size = std::min(kDeltaBytes, kTextBytes - sent_);
      out += R"(data: {"choices":[{"index":0,"delta":{"content":")";
      out.append(size, static_cast<char>('a' + (sent_ / kDeltaBytes) % 26));
      out += "\"}}]}\n\n";
      sent_ += size;
    }
    if (sent_ >= kTextBytes && !ended_) {
      out += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
             "\n\ndata: [DONE]\n\n";
      ended_ = true;
      return true;
    }
    return !out.empty();
  }

 private:
  bool started_ = false;
  bool ended_ = false;
  size_t sent_ = 0;
};

// A gateway on loopback answering every request with the whole event stream, ended by
// closing the connection.
class StreamServer {
 public:
  StreamServer() : listener_(Answer) {}
  int port() const { return listener_.port(); }

 private:
  static void Answer(int fd) {
    pluvo::bench::ReadRequest(fd);
    bool ok = SendAll(fd,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: "
                      "close\r\n\r\n");
    EventSource source;
    std::string chunk;
    while (ok && source.Next(chunk)) ok = SendAll(fd, chunk);
    ::shutdown(fd, SHUT_WR);
    pluvo::bench::DrainToEnd(fd);
  }

  pluvo::bench::LoopbackListener listener_;
};

class FixedAccount : public quorvel::CredentialSource {
 public:
  pluvo::Result<quorvel::Credential> Current(const pluvo::Context&) override {
    return quorvel::Credential{.access_token = "t", .subject_id = "s"};
  }
  pluvo::Result<quorvel::Credential> RefreshRejected(const pluvo::Context& ctx,
                                                     std::string_view) override {
    return Current(ctx);
  }
};

// Every byte of the response, read from a plain socket.
size_t RawRead(int port) {
  const int fd = pluvo::bench::ConnectLoopback(port);
  if (fd < 0) Fail("connect");
  const std::string body = R"({"model":"m"})";
  const std::string request =
      "POST /chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!SendAll(fd, request)) Fail("send");
  const size_t total = pluvo::bench::CountToEnd(fd, 65536);
  ::close(fd);
  return total;
}

// The bytes through the HTTP client's streamed exchange alone, and through the on-demand
// body the text reader pulls from: where the time between the socket and Recv goes.
size_t ClientStreamRead(int port) {
  pluvo::httpclient::Client client;
  pluvo::httpclient::Request post{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(port) + "/chat/completions",
      .body = R"({"model":"m"})"};
  post.max_response_bytes = 0;
  size_t total = 0;
  pluvo::httpclient::StreamHandler handler{.on_chunk = [&](std::string_view chunk) {
    total += chunk.size();
    return pluvo::Error();
  }};
  if (!client.Stream(pluvo::Context::Background(), post, handler).ok()) Fail("client stream");
  return total;
}

size_t OnDemandBodyRead(int port, size_t read_size) {
  pluvo::httpclient::Client client;
  pluvo::httpclient::Request post{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(port) + "/chat/completions",
      .body = R"({"model":"m"})"};
  post.max_response_bytes = 0;
  auto opened = pluvo::providers::protocols::httpstream::OpenStream(pluvo::Context::Background(),
                                                                    client, std::move(post));
  if (!opened.ok()) Fail("open stream");
  std::vector<char> buffer(read_size);
  size_t total = 0;
  while (true) {
    pluvo::Result<size_t> n = opened->body->Read(buffer.data(), buffer.size());
    if (!n.ok()) Fail(n.error().Message());
    if (*n == 0) break;
    total += *n;
  }
  (void)opened->body->Close();
  return total;
}

long StatusKiB(const char* field) { return pluvo::bench::SelfStatus(field, -1); }

// One streamed answer read with Recv to its end, each delta handed on as a streaming caller
// does; the size of the text.
size_t StreamedText(quorvel::TextProvider& provider, const gen::Request& request) {
  auto stream = provider.GenerateTextStream(pluvo::Context::Background(), request);
  if (!stream.ok()) Fail(stream.error().Message());
  size_t text = 0;
  while (true) {
    pluvo::Result<gen::TextStreamEvent> event = (*stream)->Recv();
    if (!event.ok()) Fail(event.error().Message());
    text += event->delta.size();
    if (event->done) break;
  }
  (void)(*stream)->Close();
  if (text != kTextBytes) Fail("the text was cut");
  return text;
}

// The peak resident growth of one call, above what the process held before it.
template <typename Call>
double PeakGrowthMiB(Call call) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before_kib = StatusKiB("VmRSS:");
  call();
  return static_cast<double>(StatusKiB("VmHWM:") - before_kib) / 1024.0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  StreamServer server;
  pluvo::Result<quorvel::Manifest> manifest = quorvel::DecodeManifest(
      quorvel::testing::Manifest({quorvel::testing::TextModel("m")}).dump());
  if (!manifest.ok()) Fail(manifest.error().Message());
  pluvo::Result<quorvel::CompiledCatalog> compiled = quorvel::CompileCatalog(manifest->models);
  if (!compiled.ok()) Fail(compiled.error().Message());
  const gen::ModelRoute route = compiled->models.begin()->second.route;
  quorvel::TextProvider provider(
      quorvel::Config{.base_url = "http://127.0.0.1:" + std::to_string(server.port()),
                      .credentials = std::make_shared<FixedAccount>()},
      route);
  const gen::Request request{
      .kind = "text", .route_id = route.id, .version_id = route.version_id, .prompt = "go"};

  // Memory first, before other rounds leave freed memory that the process keeps: the
  // streamed read, then the whole answer, which keeps the text.
  const double growth_mib = PeakGrowthMiB([&] { (void)StreamedText(provider, request); });
  const double whole_mib = PeakGrowthMiB([&] {
    pluvo::Result<gen::Response> whole = provider.Generate(pluvo::Context::Background(), request);
    if (!whole.ok() || whole->text.size() != kTextBytes) Fail("the whole answer was cut");
  });
  const double text_mib = static_cast<double>(kTextBytes) / (1 << 20);

  std::vector<double> raw_ms, recv_ms, client_ms, body4k_ms;
  size_t stream_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    stream_bytes = RawRead(server.port());
    raw_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    (void)StreamedText(provider, request);
    recv_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    (void)ClientStreamRead(server.port());
    client_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    (void)OnDemandBodyRead(server.port(), 4096);
    body4k_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  const double ratio = Median(recv_ms) / Median(raw_ms);
  std::printf("stream %.1f MiB, text %.1f MiB in %zu-byte deltas, %d rounds\n",
              static_cast<double>(stream_bytes) / (1 << 20), text_mib, kDeltaBytes, rounds);
  std::printf("raw socket read  median %8.1f ms\n", Median(raw_ms));
  std::printf("Recv text stream median %8.1f ms\n", Median(recv_ms));
  std::printf("  of which: HTTP client stream %8.1f ms, on-demand body in 4 KiB reads %8.1f ms\n",
              Median(client_ms), Median(body4k_ms));
  std::printf("ratio %.2f (target <= 3)\n", ratio);
  std::printf("peak resident growth of the streamed read %.1f MiB (target < %.1f MiB)\n",
              growth_mib, 2 * text_mib);
  std::printf("peak resident growth of the whole answer, text kept: %.1f MiB\n", whole_mib);
  bool ok = ratio <= 3.0 && growth_mib < 2 * text_mib;
  if (!ok) std::printf("TARGET MISSED\n");
  return ok ? 0 : 1;
}
