// The chat view of a long session: LoadAgentChat over a 50,000-event journal (runs of user
// messages, streamed text, tool calls with updates, plans, thoughts, activity and run
// endings) written through the real chat service with the agent chat projection, on real
// files and a SQLite session index of the workspace schema.
//   cold       a new chat service reads and folds the whole journal;
//   warm       the same service after 10 more events folds only those;
//   unchanged  nothing new.
// Each prints its time, the bytes it read (/proc/self/io rchar, the index reads included)
// and the process's peak resident growth during the load (VmHWM after clear_refs). A warm
// load that reads more than the new lines and a page slack fails the run.
//
//   cmake -DPLUVO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release ... && ninja agent_chat_view_bench
//   bin/agent_chat_view_bench [--events=50000]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "packages/base/context.h"
#include "packages/base/json.h"
#include "services/server/internal/repository/agents/session_repository.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/agentapp/projection/chat_view.h"
#include "services/server/internal/service/chat/service.h"

namespace {

using namespace pluvo;
using service::agentcontracts::AgentEvent;
using service::agentcontracts::AgentRuntimeEvent;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "agent_chat_view_bench: %s\n", what.c_str());
  std::exit(1);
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

long long ReadRchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Peak and current resident set in KiB.
long long StatusKiB(const char* field) { return pluvo::bench::SelfStatus(field, 0); }

// Sets the peak resident mark back to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Event i of the journal: runs of 100 events each.
AgentEvent JournalEvent(long i) {
  const long run = i / 100;
  const long step = i % 100;
  AgentEvent e;
  e.session_id = "long";
  e.run_id = "run-" + std::to_string(run);
  e.turn_id = e.run_id;
  const std::string call = "call-" + std::to_string(run) + "-" + std::to_string(step / 10);
  if (step == 0) {
    e.type = "agent.user.message";
    e.message = "写第 " + std::to_string(run) + " 集的分镜，保持人物语气一致。";
  } else if (step == 1) {
    e.type = "agent.runtime";
    e.runtime =
        AgentRuntimeEvent{.kind = "plan",
                          .plan = json::Raw(R"([{"content":"读大纲","status":"completed"},)"
                                            R"({"content":"写分镜","status":"in_progress"}])")};
  } else if (step < 6) {
    e.type = "agent.runtime";
    e.item_id = "thought-" + std::to_string(run);
    e.runtime = AgentRuntimeEvent{.kind = "thought",
                                  .status = step == 5 ? "completed" : "in_progress",
                                  .thought = "考虑镜头 " + std::to_string(step) + "。"};
  } else if (step % 10 == 6) {
    e.type = "agent.runtime";
    e.runtime = AgentRuntimeEvent{.kind = "toolCall",
                                  .tool_call_id = call,
                                  .title = "mcp__documents__read_document",
                                  .status = "in_progress",
                                  .raw_input = json::Raw(R"({"documentId":"episode-1"})")};
  } else if (step % 10 == 7) {
    e.type = "agent.runtime";
    e.runtime = AgentRuntimeEvent{
        .kind = "toolCallUpdate",
        .tool_call_id = call,
        .status = "completed",
        .content =
            json::Raw(R"([{"type":"text","text":"# 第一集\n\n开场：城市清晨，主角出门。\n"}])")};
  } else if (step % 10 == 8) {
    e.type = "agent.activity";
    e.message = "读取文件：episode-" + std::to_string(step) + ".md";
  } else if (step == 99) {
    e.type = "agent.run.completed";
  } else if (step == 98) {
    e.type = "agent.message.completed";
    e.item_id = "answer-" + std::to_string(run);
    e.phase = "final_answer";
    e.content = "分镜已写好。";
  } else {
    e.type = "agent.message.delta";
    e.item_id = "answer-" + std::to_string(run);
    e.delta = "镜头 " + std::to_string(step) + "：推近，人物抬头。";
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  const long events = Flag(argc, argv, "events", 50000);
  const Context ctx;

  char pattern[] = "/tmp/agent_chat_view_bench.XXXXXX";
  if (!::mkdtemp(pattern)) Die("mkdtemp");
  const std::string dir = pattern;
  auto db = repository::OpenSQLite(ctx, dir + "/app.db");
  if (!db.ok()) Die(db.error().Message());
  if (Error err = repository::EnsureWorkspaceSchema(ctx, **db); err) Die(err.Message());
  auto sessions = std::make_shared<repository::agents::AgentSessionRepository>(*db);
  const auto projection = service::agentapp::projection::AgentChatProjection();
  const std::string workspace = dir + "/workspace";

  {
    auto writer = service::chat::NewService(workspace, sessions, nullptr, Error(), projection);
    for (long i = 0; i < events; ++i) {
      if (!writer->AppendAgentEvent(ctx, JournalEvent(i)).ok()) Die("append");
    }
    if (Error err = writer->Close(); err) Die(err.Message());
  }
  const std::string journal = workspace + "/.quorvel-pluvo/agent-sessions/long.jsonl";
  const auto size = static_cast<long long>(std::filesystem::file_size(journal));

  auto reader = service::chat::NewService(workspace, sessions, nullptr, Error(), projection);
  struct Figures {
    double ms = 0;
    long long read = 0;
    long long peak_kib = 0;
  };
  auto load = [&](const char* what) {
    ResetPeak();
    const long long rss_before = StatusKiB("VmRSS:");
    const long long rchar_before = ReadRchar();
    const auto start = SteadyClock::now();
    auto state = reader->LoadAgentChat(ctx, "", "long");
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    const long long read = ReadRchar() - rchar_before;
    const long long peak = StatusKiB("VmHWM:") - rss_before;
    if (!state.ok()) Die(state.error().Message());
    std::printf(
        "  %-10s %9.2f ms  %10lld bytes read  peak +%lld KiB  %zu messages  %zu "
        "activity  lastEventId %s\n",
        what, ms, read, peak, state->messages.size(), state->activity.size(),
        state->last_event_id.c_str());
    return Figures{ms, read, peak};
  };

  std::printf("LoadAgentChat of a %ld-event journal (%lld bytes)\n", events, size);
  load("cold");
  const long long before_more = static_cast<long long>(std::filesystem::file_size(journal));
  {
    auto writer = service::chat::NewService(workspace, sessions, nullptr, Error(), projection);
    for (long i = events; i < events + 10; ++i) {
      if (!writer->AppendAgentEvent(ctx, JournalEvent(i)).ok()) Die("append");
    }
    if (Error err = writer->Close(); err) Die(err.Message());
  }
  const long long added = static_cast<long long>(std::filesystem::file_size(journal)) - before_more;
  const Figures warm = load("warm");
  load("unchanged");
  std::printf("  warm load read %lld bytes for %lld new journal bytes\n", warm.read, added);

  std::filesystem::remove_all(dir);
  // The index lookup reads a few SQLite pages besides the new lines.
  constexpr long long kPageSlack = 64 * 1024;
  if (warm.read > added + kPageSlack) {
    Die("warm load read more than the new journal bytes");
  }
  return 0;
}
