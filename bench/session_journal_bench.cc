// Session journals under streaming load, in one run on real files and a WAL SQLite session
// index of the workspace schema:
//  1. ".delta" events into one session at a fixed rate (10,000 per second by default) through
//     AppendAgentEvent, against a bare append of the same encoded lines through a 64 KiB stdio
//     buffer paced the same way: p50/p99 append latency and write(2) calls per 1,000 events
//     (counted by the kernel in /proc/self/io, SQLite's index writes included).
//  2. A chat load of a 100,000-line journal, then an incremental one after 10 more events:
//     bytes read by each (/proc/self/io rchar) against the journal's size.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja session_journal_bench
//   bin/session_journal_bench [--rate=10000] [--seconds=3] [--lines=100000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/agents/session_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/chat/service.h"

namespace {

using namespace pluvo;
using SteadyClock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "session_journal_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

long Flag(int argc, char** argv, const char* name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atol(argv[i] + prefix.size());
    }
  }
  return fallback;
}

// The kernel's count of this process's write calls and bytes read.
struct IoCounters {
  long long syscw = 0;
  long long rchar = 0;
};

IoCounters ReadIo() {
  std::ifstream in("/proc/self/io");
  IoCounters io;
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "syscw:") io.syscw = value;
    if (key == "rchar:") io.rchar = value;
  }
  return io;
}

service::events::AgentEvent Delta(int i) {
  service::events::AgentEvent e;
  e.session_id = "bench";
  e.type = "agent.message.delta";
  e.run_id = "run-" + std::to_string(i / 1000);
  e.item_id = "item-" + std::to_string(i / 1000);
  e.delta = "token " + std::to_string(i) + " ";
  e.message = e.delta;
  return e;
}

struct Paced {
  double p50_us = 0;
  double p99_us = 0;
  double writes_per_1000 = 0;
};

// Calls append n times, each at its slot of the rate, and measures each call.
template <typename F>
Paced RunPaced(long n, long rate, F append) {
  std::vector<double> latencies;
  latencies.reserve(n);
  const auto interval = std::chrono::nanoseconds(1000000000L / rate);
  const IoCounters before = ReadIo();
  auto next = SteadyClock::now();
  for (long i = 0; i < n; ++i) {
    while (SteadyClock::now() < next) {
    }
    const auto start = SteadyClock::now();
    append(static_cast<int>(i));
    latencies.push_back(Micros(SteadyClock::now() - start).count());
    next += interval;
  }
  const IoCounters after = ReadIo();
  std::sort(latencies.begin(), latencies.end());
  Paced out;
  out.p50_us = latencies[latencies.size() / 2];
  out.p99_us = latencies[latencies.size() * 99 / 100];
  out.writes_per_1000 = 1000.0 * static_cast<double>(after.syscw - before.syscw) / n;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long rate = Flag(argc, argv, "rate", 10000);
  const long seconds = Flag(argc, argv, "seconds", 3);
  const long lines = Flag(argc, argv, "lines", 100000);
  const Context ctx;

  char pattern[] = "/tmp/session_journal_bench.XXXXXX";
  if (!::mkdtemp(pattern)) Die("mkdtemp");
  const std::string dir = pattern;
  auto db = repository::OpenSQLite(ctx, dir + "/app.db");
  if (!db.ok()) Die(db.error().Message());
  Check(repository::EnsureWorkspaceSchema(ctx, **db), "schema");
  auto sessions = std::make_shared<repository::agents::AgentSessionRepository>(*db);
  auto chat = service::chat::NewService(dir + "/workspace", sessions, nullptr, Error());

  // 1. Paced deltas: the service against a bare buffered append of the same lines.
  const long n = rate * seconds;
  const Paced journal = RunPaced(n, rate, [&](int i) {
    Result<service::events::AgentEvent> written = chat->AppendAgentEvent(ctx, Delta(i));
    if (!written.ok()) Die(written.error().Message());
  });
  Check(chat->Close(), "close");

  const std::string bare_path = dir + "/bare.jsonl";
  std::FILE* bare = std::fopen(bare_path.c_str(), "a");
  if (!bare) Die("open bare file");
  std::vector<char> buffer(64 * 1024);
  std::setvbuf(bare, buffer.data(), _IOFBF, buffer.size());
  const Paced baseline = RunPaced(n, rate, [&](int i) {
    service::events::AgentEvent e = Delta(i);
    e.id = "event-" + std::to_string(i);
    e.sequence = i + 1;
    e.created_at = "2026-12-28T08:00:00.123456789Z";
    Result<std::string> line = json::MarshalChecked(e);
    if (!line.ok()) Die(line.error().Message());
    line->push_back('\n');
    std::fwrite(line->data(), 1, line->size(), bare);
  });
  std::fclose(bare);

  std::printf("deltas: %ld at %ld/s into one session\n", n, rate);
  std::printf("  journal  p50 %.2f us  p99 %.2f us  writes/1000 events %.2f\n", journal.p50_us,
              journal.p99_us, journal.writes_per_1000);
  std::printf("  bare     p50 %.2f us  p99 %.2f us  writes/1000 events %.2f\n", baseline.p50_us,
              baseline.p99_us, baseline.writes_per_1000);
  std::printf("  ratio    p99 %.2fx  writes %.2fx\n", journal.p99_us / baseline.p99_us,
              journal.writes_per_1000 / std::max(baseline.writes_per_1000, 1e-9));

  // 2. A long journal, loaded whole once and then incrementally.
  auto reader = service::chat::NewService(dir + "/long", sessions, nullptr, Error());
  for (long i = 0; i < lines; ++i) {
    service::events::AgentEvent e = Delta(static_cast<int>(i));
    e.session_id = "long";
    Result<service::events::AgentEvent> written = reader->AppendAgentEvent(ctx, e);
    if (!written.ok()) Die(written.error().Message());
  }
  Check(reader->FlushAgentEvents(), "flush");
  const std::string journal_path = dir + "/long/.quorvel-pluvo/agent-sessions/long.jsonl";
  const auto size = static_cast<long long>(std::filesystem::file_size(journal_path));

  auto timed_load = [&](const char* what) {
    const IoCounters before = ReadIo();
    const auto start = SteadyClock::now();
    auto state = reader->LoadAgentChat(ctx, "", "long");
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    if (!state.ok()) Die(state.error().Message());
    const IoCounters after = ReadIo();
    std::printf("  %-12s %8.2f ms  %10lld bytes read  lastEventId %s\n", what, ms,
                after.rchar - before.rchar, state->last_event_id.c_str());
  };
  std::printf("chat load of a %ld-line journal (%lld bytes)\n", lines, size);
  timed_load("full");
  for (int i = 0; i < 10; ++i) {
    service::events::AgentEvent e = Delta(static_cast<int>(lines + i));
    e.session_id = "long";
    if (!reader->AppendAgentEvent(ctx, e).ok()) Die("append");
  }
  timed_load("incremental");
  timed_load("unchanged");
  Check(reader->Close(), "close");

  std::filesystem::remove_all(dir);
  return 0;
}
