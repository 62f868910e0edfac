// A 64-step weave run's history saves over 10 MiB of conversation (a snapshot after the
// outstanding call, the reply and the tool result of every step, each checkpoint superseding
// the run's earlier snapshots) against writing the final snapshot once. Prints bytes written,
// wall time, what stays on disk, and the ratios.
//
//   weave_history_bench [--steps 64] [--history-mib 10]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"

namespace {

using namespace pluvo::service::agentapp::engine::weave;

// Replays the saves of a tool-calling run on one growing snapshot, then writes its final state
// once into a separate directory as the baseline. Initial builds the conversation, Reply and
// ToolResultMessage extend it, and the save lambda writes it and reports each write to
// RunSnapshots. Sizes on disk are read only after both timings have ended. This session id goes
// into the snapshot, the RunSnapshots and the path lookup, which must agree for the written file
// to be found.
const std::string kEngineSession = "weave-00112233445566778899aabbccddeeff";

// Adds up file lengths, not allocated blocks, and leaves directories out.
uint64_t DiskBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Rounds up to whole 64 KiB messages: 10 MiB gives 160 of them, and 0 gives an empty conversation.
HistorySnapshot Initial(size_t history_bytes) {
  HistorySnapshot snapshot{.account_id = "acct",
                           .project_id = "p",
                           .session_id = "s",
                           .engine_session_id = kEngineSession};
  const std::string chunk(64 * 1024, 'h');
  for (size_t n = 0; n < history_bytes; n += chunk.size()) {
    snapshot.messages.push_back(UserTextMessage(chunk));
  }
  return snapshot;
}

// The call id is built from the step, and main gives the tool result the same one so that the two
// pair up.
Json Reply(int step) {
  Json call = {{"call_id", "call-" + std::to_string(step)},
               {"name", "mcp__docs__read"},
               {"arguments", R"({"id":"doc-1"})"}};
  Json message = Json::object();
  message["role"] = "assistant";
  message["content_blocks"] =
      Json::array({{{"type", "function_tool_call"}, {"function_tool_call", call}}});
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  int steps = 64;
  size_t history_mib = 10;
  // Takes arguments in pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--steps") steps = std::atoi(argv[i + 1]);
    if (flag == "--history-mib") history_mib = std::strtoul(argv[i + 1], nullptr, 10);
  }
  pluvo::testsupport::TempDir run_dir("weave-bench-run");
  pluvo::testsupport::TempDir once_dir("weave-bench-once");

  HistorySnapshot snapshot = Initial(history_mib << 20);
  uint64_t written = 0;
  int saves = 0;
  // Captures the snapshot by reference, so each call writes the conversation as it stands at that
  // moment.
  auto save = [&](RunSnapshots& kept) {
    pluvo::Result<WrittenHistory> w = WriteHistory(run_dir.path(), snapshot);
    if (!w.ok()) {
      std::fprintf(stderr, "save: %s\n", w.error().Message().c_str());
      std::exit(1);
    }
    // Only a newly created file adds to the bytes written, while saves counts every call. The size
    // is taken before Checkpointed, which may retire earlier snapshots.
    if (w->created) {
      written +=
          std::filesystem::file_size(*SnapshotPath(run_dir.path(), kEngineSession, w->digest));
    }
    ++saves;
    kept.Written(*w);
    kept.Checkpointed(w->digest);  // the checkpoint store is not part of this measure
  };
  const auto start = std::chrono::steady_clock::now();
  RunSnapshots kept(pluvo::Context::Background(), FileHistoryStore(), run_dir.path(), "s",
                    kEngineSession, "");
  for (int step = 0; step < steps; ++step) {
    // The messages have not changed since the previous step's last save; this flag alone sets the
    // two snapshots apart.
    snapshot.pending_model = true;
    save(kept);
    snapshot.pending_model = false;
    snapshot.messages.push_back(Reply(step));
    save(kept);
    // Each step adds two messages and saves three times, so the defaults end with 288 messages
    // after 192 saves.
    snapshot.messages.push_back(
        ToolResultMessage("call-" + std::to_string(step), "mcp__docs__read", R"({"content":[]})"));
    save(kept);
  }
  const double run_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  const auto once_start = std::chrono::steady_clock::now();
  // The snapshot now holds every reply and result with pending_model false, the same state the run
  // saved last.
  pluvo::Result<WrittenHistory> once = WriteHistory(once_dir.path(), snapshot);
  const double once_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - once_start)
          .count();
  if (!once.ok()) return 1;
  const uint64_t once_bytes = DiskBytes(once_dir.path());
  const uint64_t kept_bytes = DiskBytes(run_dir.path());
  std::printf("steps=%d saves=%d history=%zu MiB\n", steps, saves, history_mib);
  std::printf("run:   written=%.1f MiB  wall=%.1f ms  on disk=%.1f MiB\n", written / 1048576.0,
              run_ms, kept_bytes / 1048576.0);
  std::printf("once:  written=%.1f MiB  wall=%.1f ms\n", once_bytes / 1048576.0, once_ms);
  // An on-disk ratio near 1 means the run left about as much behind as the single write.
  std::printf("ratio: bytes=%.1fx  wall=%.1fx  on disk=%.2fx\n",
              static_cast<double>(written) / once_bytes, run_ms / once_ms,
              static_cast<double>(kept_bytes) / once_bytes);
  return 0;
}
