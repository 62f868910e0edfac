// Staging a 200 MiB result video of the gateway plug-in (the task polled, its content opened
// through the plug-in and read by an artifact sink into a file) against a bare streamed copy
// of the same download to a file, in one run. Prints the peak resident memory of each phase
// (the peak is reset before each) and exits non-zero when staging peaks more than 16 MiB
// above the bare copy.
//
//   quorvel_video_stage_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "packages/base/context.h"
#include "packages/base/http_client.h"
#include "packages/generationengine/records.h"
#include "packages/providers/quorvel/compile.h"
#include "packages/providers/quorvel/gateway.h"
#include "packages/providers/quorvel/manifest.h"
#include "packages/providers/quorvel/testing_manifest.h"
#include "packages/providers/quorvel/video.h"

namespace {

namespace gen = pluvo::generationengine;
namespace quorvel = pluvo::providers::quorvel;
using pluvo::bench::SendAll;

// The type of the first operand makes the shift run in size_t. The result is 209,715,200 bytes, or
// exactly 3,200 chunks of 64 KiB, and main later requires the sink to have counted the same
// number.
constexpr size_t kVideoBytes = size_t{200} << 20;
constexpr double kAllowedMiB = 16;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "quorvel_video_stage_bench: %s\n", what.c_str());
  std::exit(1);
}

// A loopback gateway: the completed task record, and the task's one MP4 of kVideoBytes.
class Gateway {
 public:
  Gateway() : listener_(Answer) {}
  std::string url() const { return listener_.url(); }

 private:
  static void Answer(int fd) {
    const std::string request = pluvo::bench::ReadRequestHead(fd);
    // Only this substring of the request head picks the answer: a head holding "/content" gets the
    // video, anything else gets the completed task record.
    if (request.find("/content") != std::string::npos) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                      std::to_string(kVideoBytes) + "\r\nConnection: close\r\n\r\n");
      // One 64 KiB chunk is sent over and over. The gateway lives in the measured process, so
      // building the whole body here would add 200 MiB to both peaks and hide the difference
      // between them.
      std::string chunk(64 << 10, 'v');
      // The length 16 is passed because the literal holds zero bytes, at which a plain C string
      // would end. The literal is split after \x18 because the f that follows is a hex digit and
      // would be read as part of the escape.
      chunk.replace(0, 16,
                    std::string("\0\0\0\x18"
                                "ftypisom\0\0\0\0",
                                16));
      for (size_t sent = 0; sent < kVideoBytes; sent += chunk.size()) {
        // A failed send, such as a client that has closed its end, stops the body early. The
        // substr trims the last chunk if kVideoBytes is ever no multiple of the chunk size.
        if (!SendAll(fd, std::string_view(chunk).substr(0, kVideoBytes - sent))) break;
        // The special first 16 bytes belong at the start of the file only, so they are overwritten
        // once the first chunk is out.
        if (sent == 0) chunk.replace(0, 16, std::string(16, 'v'));
      }
      return;
    }
    const std::string body =
        R"({"id":"task_1","generation_id":"task_1","polling_url":"/api/v1/videos/task_1",)"
        R"("status":"completed","model":"video-1","unsigned_urls":["u"],"usage":{"cost":1}})";
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  pluvo::bench::LoopbackListener listener_;
};

class Account : public quorvel::CredentialSource {
 public:
  // The subject id is the string that main digests into subjectHash of the task state, so change
  // both together.
  pluvo::Result<quorvel::Credential> Current(const pluvo::Context&) override {
    return quorvel::Credential{.access_token = "t", .subject_id = "subject-1"};
  }
  pluvo::Result<quorvel::Credential> RefreshRejected(const pluvo::Context& ctx,
                                                     std::string_view) override {
    return Current(ctx);
  }
};

long StatusKiB(const std::string& key) { return pluvo::bench::SelfStatus(key, 0); }

// On Linux, writing 5 here lowers VmHWM to the current resident size, not to zero: memory still
// resident from an earlier phase counts in the next one. The temporary stream flushes and closes
// at the end of the statement, so the reset has happened on return.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  Gateway gateway;
  const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string bare_file = dir + "/quorvel_video_stage_bench.bare";
  const std::string staged_file = dir + "/quorvel_video_stage_bench.staged";
  pluvo::httpclient::Client client;
  const pluvo::Context ctx = pluvo::Context::Background();

  // The bare copy: the same download streamed straight into a file.
  ResetPeak();
  {
    std::ofstream out(bare_file, std::ios::binary | std::ios::trunc);
    pluvo::httpclient::Request request{.url = gateway.url() + "/videos/task_1/content?index=0"};
    request.max_response_bytes = 0;
    // Each chunk goes to the file as it arrives and none is kept, which makes this phase the floor
    // that staging is compared with.
    pluvo::httpclient::StreamHandler handler{.on_chunk = [&](std::string_view chunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      return pluvo::Error();
    }};
    pluvo::Result<pluvo::httpclient::Response> sent = client.Stream(ctx, request, handler);
    if (!sent.ok() || sent->status != 200) Fail("bare copy failed");
  }
  // VmHWM is in KiB, so 20,480 reads as 20.0 MiB. It is read before the manifest is decoded, which
  // keeps the catalog's memory out of the bare figure.
  const double bare_mib = static_cast<double>(StatusKiB("VmHWM:")) / 1024.0;

  pluvo::Result<quorvel::Manifest> manifest =
      quorvel::DecodeManifest(quorvel::testing::Manifest({quorvel::testing::VideoModel()}).dump());
  if (!manifest.ok()) Fail("manifest");
  pluvo::Result<quorvel::CompiledCatalog> compiled = quorvel::CompileCatalog(manifest->models);
  if (!compiled.ok()) Fail("catalog");
  quorvel::RemoteModel model = compiled->models.begin()->second;

  size_t staged = 0;
  quorvel::Config config{.base_url = gateway.url(), .credentials = std::make_shared<Account>()};
  config.client = client;
  // The sink captures staged and staged_file by reference, so both must outlive the provider that
  // holds this config.
  config.artifacts = [&](const pluvo::Context& c,
                         const gen::ArtifactInput& input) -> pluvo::Result<gen::Asset> {
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<gen::ByteStream> stream, input.open(c));
    std::ofstream out(staged_file, std::ios::binary | std::ios::trunc);
    // A fixed buffer keeps the sink's own memory at 64 KiB, so a peak that grows with the video
    // comes from the code behind the stream.
    std::vector<char> buffer(64 << 10);
    for (;;) {
      // A read of 0 bytes is the end of the content; a read error leaves the sink at once through
      // the macro and becomes its result.
      PLUVO_ASSIGN_OR_RETURN(size_t n, stream->Read(buffer.data(), buffer.size()));
      if (n == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(n));
      staged += n;
    }
    PLUVO_TRY(stream->Close());
    return gen::Asset{.kind = input.kind, .url = "generation-artifact://" + input.key};
  };
  quorvel::VideoProvider provider(config, model.route, model);
  // The state is written by hand since no create call runs here. Its digests and route fields come
  // from the same gateway URL, subject and model the provider is given, so a change to one of
  // those must reach this string too.
  const std::string state =
      R"({"taskId":"task_1","endpointId":")" + quorvel::Digest(gateway.url()) +
      R"(","subjectHash":")" + quorvel::Digest("subject-1") + R"(","routeId":")" + model.route.id +
      R"(","model":")" + model.route.model + R"(","upstreamModel":")" + model.route.model +
      R"(","kind":"video","requestKey":"videoreq_)" + std::string(64, 'a') + R"("})";

  // The reset comes after the catalog, provider and state are built, so their short-lived
  // allocations don't set the staging peak, though whatever they leave resident does count.
  ResetPeak();
  pluvo::Result<gen::TaskUpdate> update =
      provider.Poll(ctx, gen::TaskHandle{.id = "task_1", .state = pluvo::json::Raw(state)});
  if (!update.ok()) Fail("staging failed: " + update.error().Message());
  const double staged_mib = static_cast<double>(StatusKiB("VmHWM:")) / 1024.0;
  std::remove(bare_file.c_str());
  std::remove(staged_file.c_str());
  // A memory figure means nothing unless the whole video went through the sink exactly once: a
  // second pass would count 419,430,400 bytes and fail here.
  if (staged != kVideoBytes) Fail("staged " + std::to_string(staged) + " bytes");

  std::printf("bare copy peak resident   %8.1f MiB\n", bare_mib);
  std::printf("staging peak resident     %8.1f MiB\n", staged_mib);
  std::printf("difference                %8.1f MiB (target: at most %.0f)\n", staged_mib - bare_mib,
              kAllowedMiB);
  // The limit is inclusive: 16.0 MiB above the bare copy exits 0, 16.1 exits 1, and a staging peak
  // below the bare one passes.
  return staged_mib - bare_mib <= kAllowedMiB ? 0 : 1;
}
