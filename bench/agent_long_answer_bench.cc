// Long agent answers in small pieces through the real `serve` with the real pi and a loopback
// model that streams at a set pace: how long after the model's own stream the turn ends, and
// serve's CPU per answered MB, which stays flat in the answer's length when each piece costs
// what it adds. Each run is a new session of one project; it counts as complete when the turn
// completed, the chat keeps the whole answer marked complete and a reader of the session's
// stream got every piece.
//
//   agent_long_answer_bench [--runs=3] [--only=256k|1m|8m] [--pace=BYTES_PER_SECOND]
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/server/cmd/pluvo-server/testing/agent_journey.h"

namespace {

using nlohmann::json;
using pluvo::cmd::testing::AgentJourneyTest;
using pluvo::cmd::testing::ChatMessages;
using pluvo::cmd::testing::ChatServer;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::NumberedText;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_runs = 3;
std::string g_only;
size_t g_pace = 0;  // bytes a second; 0: every pace

struct Case {
  const char* name;
  size_t bytes;
  size_t piece;
  size_t bytes_per_second;
};

// The same pieces at two lengths show whether a piece costs the same late in an answer as
// early in it.
constexpr Case kCases[] = {
    {"256k", 256 * 1024, 8, 4u << 20},
    {"256k", 256 * 1024, 8, 200 * 1024},
    {"1m", 1u << 20, 8, 4u << 20},
    {"256k", 256 * 1024, 2048, 4u << 20},
    {"8m", 8u << 20, 2048, 4u << 20},
    {"8m", 8u << 20, 2048, 200 * 1024},
};

struct Outcome {
  double model_s = 0;     // the model's stream, from the message POST to its end marker
  double lag_s = -1;      // the turn's end after the model's end marker
  double completed_lag_s = -1;  // the completed message's, on the stream
  double serve_cpu_s = 0;
  double pi_cpu_s = 0;
  bool complete = false;
  std::string why;
};

// The CPU seconds a process used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU seconds the process's children (its pi) used so far.
double ChildrenCpuSeconds(pid_t pid) {
  double total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) total += CpuSeconds(child);
  return total;
}

std::string StreamedText(EventStream& events) {
  std::string out;
  for (const json& e : events.OfType("agent.message.delta")) out += e.value("delta", "");
  return out;
}

class LongAnswer : public AgentJourneyTest {
 protected:
  Outcome Once(Child& serve, ChatServer& model, const std::string& text) {
    Outcome run;
    const Session s = NewProjectSession();
    if (s.id.empty()) return run.why = "no session", run;
    EventStream events(port_, s.events);
    if (!events.WaitForType("agent.session.replay.completed", 30s)) return run.why = "no stream", run;
    const double cpu_before = CpuSeconds(serve.pid());
    const double pi_before = ChildrenCpuSeconds(serve.pid());
    const Clock::time_point sent_at = Clock::now();
    auto [sent, body] = Send(s, "写一段很长的开场");
    if (sent != 200) return run.why = "send " + body.dump(), run;
    const std::optional<json> completed = events.WaitForType("agent.message.completed", 600s);
    const Clock::time_point completed_at = Clock::now();
    const std::optional<json> end = events.WaitFor(
        [](const json& e) {
          const std::string type = e.value("type", "");
          return type == "agent.run.completed" || type == "agent.run.failed" ||
                 type == "agent.run.cancelled";
        },
        600s);
    const Clock::time_point ended_at = Clock::now();
    run.serve_cpu_s = CpuSeconds(serve.pid()) - cpu_before;
    run.pi_cpu_s = ChildrenCpuSeconds(serve.pid()) - pi_before;
    const std::optional<Clock::time_point> model_end = model.LastStreamEnd();
    if (model_end && *model_end > sent_at) {
      run.model_s = std::chrono::duration<double>(*model_end - sent_at).count();
      run.lag_s = std::chrono::duration<double>(ended_at - *model_end).count();
      run.completed_lag_s = std::chrono::duration<double>(completed_at - *model_end).count();
    }
    if (!end) return run.why = "no run end within 600 s", run;
    if (end->value("type", "") != "agent.run.completed") return run.why = end->dump(), run;
    auto [read, chat] = Call("GET", s.base + "/chat");
    std::string kept;
    std::string status;
    for (const json& m : ChatMessages(chat)) {
      if (m.value("role", "") == "assistant" && m["content"].get<std::string>().size() > kept.size()) {
        kept = m["content"].get<std::string>();
        status = m.value("status", "");
      }
    }
    if (kept != text) return run.why = "the chat kept " + std::to_string(kept.size()) + " bytes", run;
    if (status != "complete") return run.why = "the chat's answer reads " + status, run;
    const std::string streamed = StreamedText(events);
    if (streamed != text) {
      return run.why = "the stream carried " + std::to_string(streamed.size()) + " bytes", run;
    }
    run.complete = true;
    return run;
  }
};

TEST_F(LongAnswer, Figures) {
  std::printf("%-5s %6s %9s | %-32s | %-22s | %-22s | %s\n", "size", "piece", "pace",
              "turn end after the model's (s)", "serve CPU per MB (s)", "pi CPU per MB (s)",
              "complete");
  for (const Case& c : kCases) {
    if (!g_only.empty() && g_only != c.name) continue;
    if (g_pace != 0 && g_pace != c.bytes_per_second) continue;
    const std::string text = NumberedText(c.bytes);
    ChatServer model({ChatServer::Streamed(text, c.piece, c.bytes_per_second)});
    std::unique_ptr<Child> serve = Start();
    ASSERT_GT(port_, 0);
    ConnectModel(model);
    std::string lags, cpus, pis, whys;
    int complete = 0;
    double model_s = 0;
    for (int i = 0; i < g_runs; ++i) {
      const Outcome run = Once(*serve, model, text);
      char figure[32];
      std::snprintf(figure, sizeof figure, "%s%.2f (%.2f)", i ? " " : "", run.lag_s,
                    run.completed_lag_s);
      lags += figure;
      std::snprintf(figure, sizeof figure, "%s%.2f", i ? " " : "",
                    run.serve_cpu_s / (static_cast<double>(text.size()) / (1 << 20)));
      cpus += figure;
      std::snprintf(figure, sizeof figure, "%s%.2f", i ? " " : "",
                    run.pi_cpu_s / (static_cast<double>(text.size()) / (1 << 20)));
      pis += figure;
      model_s = std::max(model_s, run.model_s);
      if (run.complete) ++complete;
      else whys += " [" + run.why.substr(0, 200) + "]";
    }
    std::printf("%-5s %5zuB %6zuKB/s | %-32s | %-22s | %-22s | %d of %d (model's stream %.1f s)%s\n",
                c.name, c.piece, c.bytes_per_second / 1024, lags.c_str(), cpus.c_str(),
                pis.c_str(), complete, g_runs, model_s, whys.c_str());
    std::fflush(stdout);
    pluvo::cmd::testing::ExitCodeAfterSignal(*serve, SIGINT, 20s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) g_runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--only=", 0) == 0) g_only = arg.substr(7);
    else if (arg.rfind("--pace=", 0) == 0) g_pace = std::strtoull(arg.c_str() + 7, nullptr, 10);
  }
  return RUN_ALL_TESTS();
}
