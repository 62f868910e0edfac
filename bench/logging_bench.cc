// Cost of one log record through the file side of the process logger: JSON encoding and
// the write into the daily file; and of one request record through the whole process
// logger as `serve` installs it (console and JSON lines, the writer thread, the daily
// file), from one and from many threads, with the heap allocations each record costs.
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja logging_bench && bin/logging_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "packages/base/log.h"
#include "services/server/internal/platform/logging/daily_file_writer.h"
#include "services/server/internal/platform/logging/json_file_handler.h"
#include "services/server/internal/platform/logging/logger_setup.h"

// Every heap allocation of the process, counted so that a benchmark can report how many
// one record costs.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// GCC takes the replaced operator new for its own and reports the free in the matching
// delete as a mismatch; both sides use malloc here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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

// The process logger as `serve` installs it, at debug so that a 200 answer is logged, with
// the console going to a file as a redirected standard error would.
struct ProcessLog {
  ProcessLog() {
    char tmpl[] = "/tmp/pluvo-logbench-XXXXXX";
    dir = mkdtemp(tmpl);
    file = *NewDailyFileWriter(dir + "/server.log");
    file->SetMaxBytes(1LL << 40);
    console_fd = ::open((dir + "/console.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    LoggerOutputs outputs{.console =
                              [fd = console_fd](std::string_view line) {
                                (void)!::write(fd, line.data(), line.size());
                                return Error();
                              },
                          .env = [](std::string_view name) -> std::optional<std::string> {
                            if (name == "NO_COLOR") return "1";
                            return std::nullopt;
                          }};
    made = NewProcessLogger(file, {"debug"}, outputs);
  }
  ~ProcessLog() {
    made.writer->Close().Ignore();
    file->Close().Ignore();
    ::close(console_fd);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<DailyFileWriter> file;
  int console_fd = -1;
  ProcessLogger made;
};

// The record the request log middleware hands the process logger for a health request.
void LogRequest(const log::Logger& logger) {
  log::Record record{Time::Now(), log::kDebug, "http request", {}};
  record.attrs.reserve(8);
  record.attrs.push_back({"method", "GET"});
  record.attrs.push_back({"path", "/api/v1/health"});
  record.attrs.push_back({"status", 200});
  record.attrs.push_back({"duration_ms", int64_t{0}});
  record.attrs.push_back({"client_ip", "127.0.0.1:41234"});
  record.attrs.push_back({"request_id", "req-0123456789abcdef"});
  logger.handler()->Handle(record).Ignore();
}

ProcessLog* g_process_log = nullptr;

void BM_RequestRecordThroughProcessLogger(benchmark::State& state) {
  if (state.thread_index() == 0) g_process_log = new ProcessLog();
  // Threads start their loops together, after thread 0 has made the logger.
  for (auto _ : state) LogRequest(g_process_log->made.logger);
  if (state.thread_index() == 0) {
    g_process_log->made.writer->Flush();
    delete g_process_log;
    g_process_log = nullptr;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRecordThroughProcessLogger)->Threads(1)->Threads(8)->UseRealTime();

// Heap allocations per request record on the logging thread and the writer thread
// together, after a warm-up that lets the queue and the batch buffers reach their size.
void BM_RequestRecordAllocations(benchmark::State& state) {
  ProcessLog log;
  for (int i = 0; i < 1000; ++i) LogRequest(log.made.logger);
  log.made.writer->Flush();
  uint64_t before = g_allocations.load();
  int64_t records = 0;
  for (auto _ : state) {
    LogRequest(log.made.logger);
    ++records;
  }
  log.made.writer->Flush();
  state.counters["allocs_per_record"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(records);
}
BENCHMARK(BM_RequestRecordAllocations);

}  // namespace

BENCHMARK_MAIN();
