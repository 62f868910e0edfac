// Cost of one log record through the file side of the process logger: JSON encoding and
// the write into the daily file.
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja logging_bench && bin/logging_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "packages/base/log.h"
#include "services/server/internal/platform/logging/daily_file_writer.h"
#include "services/server/internal/platform/logging/json_file_handler.h"

namespace {

using namespace pluvo;
using namespace pluvo::platform::logging;

struct TempLog {
  TempLog() {
    char tmpl[] = "/tmp/pluvo-logbench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto w = NewDailyFileWriter(dir + "/server.log");
    writer = *w;
    writer->SetMaxBytes(1LL << 40);  // measure writing, not file creation
  }
  ~TempLog() {
    writer->Close().Ignore();
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<log::Handler> Handler() {
    return NewJSONFileHandler(
        [w = writer](std::string_view line) -> Error { return w->Write(line).error(); },
        log::kInfo);
  }
  std::string dir;
  std::shared_ptr<DailyFileWriter> writer;
};

log::Attrs RequestAttrs() {
  return {{"method", "GET"},
          {"path", "/api/v1/projects/p-0123456789abcdef"},
          {"status", 200},
          {"duration_ms", 3},
          {"client_ip", "127.0.0.1"},
          {"request_id", "req-0123456789abcdef"}};
}

void BM_EncodeRecord(benchmark::State& state) {
  log::Record r{Time::Now(), log::kInfo, "http request", RequestAttrs()};
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJSONRecord(r));
}
BENCHMARK(BM_EncodeRecord);

void BM_FileHandlerRecord(benchmark::State& state) {
  TempLog log;
  auto handler = log.Handler();
  log::Record r{Time::Now(), log::kInfo, "http request", RequestAttrs()};
  for (auto _ : state) {
    r.time = Time::Now();
    benchmark::DoNotOptimize(handler->Handle(r));
  }
}
BENCHMARK(BM_FileHandlerRecord);

void BM_LoggerToFile(benchmark::State& state) {
  TempLog log;
  log::Logger logger = log::Logger(log.Handler()).With({{"session_id", "s-0123456789abcdef"}});
  for (auto _ : state) {
    logger.Info("http request", {{"method", "GET"},
                                 {"path", "/api/v1/projects/p-0123456789abcdef"},
                                 {"status", 200},
                                 {"duration_ms", 3},
                                 {"client_ip", "127.0.0.1"}});
  }
}
BENCHMARK(BM_LoggerToFile);

// The floor: one write(2) of a line of the same length into the same kind of file.
void BM_WriteSyscallBaseline(benchmark::State& state) {
  TempLog log;
  std::string line =
      EncodeJSONRecord(log::Record{Time::Now(), log::kInfo, "http request", RequestAttrs()});
  line += '\n';
  int fd = ::open((log.dir + "/raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_WriteSyscallBaseline);

void BM_LoggerDisabledLevel(benchmark::State& state) {
  TempLog log;
  log::Logger logger(log.Handler());
  for (auto _ : state) logger.Debug("not written", {{"k", 1}});
}
BENCHMARK(BM_LoggerDisabledLevel);

}  // namespace

BENCHMARK_MAIN();
