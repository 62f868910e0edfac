// Long agent answers in small pieces through the real `serve` with the real pi and a loopback
// model that streams at a set pace: how long after the model's own stream the turn ends, and
// serve's CPU per answered MB, which stays flat in the answer's length when each piece costs
// what it adds. Each run is a new session of one project; it counts as complete when the turn
// completed, the chat keeps the whole answer marked complete and a reader of the session's
// stream got every piece.
//
// With --memory it prints serve's idle resident memory instead: after ten 8 MB answers in one
// session and after 100 sessions of one 1 MB answer each, each beside the idle RSS before
// them (after one short turn, so that the agent's code and threads are in both). A client
// reads each session's chat once its turn ends, as the web client does; the target is at
// most 64 MiB over the RSS before.
//
//   agent_long_answer_bench [--runs=3] [--only=256k|1m|8m] [--pace=BYTES_PER_SECOND]
//   agent_long_answer_bench --memory [--idle=40] [--answers=10] [--sessions=100]
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
int g_idle_seconds = 40;
int g_answers = 10;
int g_sessions = 100;

struct Case {
  const char* name;
  size_t bytes;
  size_t piece;
  size_t bytes_per_second;
};

// The same pieces at two lengths show whether a piece costs the same late in an answer as
// early in it.
constexpr Case kCases[] = {
    {"256k", 256 * 1024, 8, 4u << 20}, {"256k", 256 * 1024, 8, 200 * 1024},
    {"1m", 1u << 20, 8, 4u << 20},     {"256k", 256 * 1024, 2048, 4u << 20},
    {"8m", 8u << 20, 2048, 4u << 20},  {"8m", 8u << 20, 2048, 200 * 1024},
};

struct Outcome {
  double model_s = 0;           // the model's stream, from the message POST to its end marker
  double lag_s = -1;            // the turn's end after the model's end marker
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

// A field of /proc/<pid>/status in KiB.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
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
    if (!events.WaitForType("agent.session.replay.completed", 30s))
      return run.why = "no stream", run;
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
      if (m.value("role", "") == "assistant" &&
          m["content"].get<std::string>().size() > kept.size()) {
        kept = m["content"].get<std::string>();
        status = m.value("status", "");
      }
    }
    if (kept != text)
      return run.why = "the chat kept " + std::to_string(kept.size()) + " bytes", run;
    if (status != "complete") return run.why = "the chat's answer reads " + status, run;
    const std::string streamed = StreamedText(events);
    if (streamed != text) {
      return run.why = "the stream carried " + std::to_string(streamed.size()) + " bytes", run;
    }
    run.complete = true;
    return run;
  }
};

// Answers of a set length, streamed in 64 KiB pieces as fast as pi takes them.
class IdleMemory : public LongAnswer {
 protected:
  static constexpr size_t kPiece = 64 * 1024;

  // The reply to every model request while the bench is in a phase.
  void Answer(std::string text) {
    std::lock_guard lock(mu_);
    answer_ = ChatServer::Streamed(text, kPiece);
  }
  ChatServer::Answer Reply() {
    std::lock_guard lock(mu_);
    return answer_;
  }

  // One turn, to its end, and the session's chat read as a client reads it then: empty when
  // the chat holds the text whole and complete as often as the session was answered it (the
  // answers so far), else why not.
  std::string Turn(const Session& s, const std::string& text, int answers) {
    auto [sent, body] = Send(s, "写一段很长的开场");
    if (sent != 200) return "send " + body.dump().substr(0, 200);
    const nlohmann::json status = WaitForTurnEnd(s, 600s);
    if (status.value("lastStatus", "") != "completed") return "turn " + status.dump();
    auto [read, chat] = Call("GET", s.base + "/chat");
    if (read != 200) return "chat " + std::to_string(read);
    int whole = 0;
    std::string other;
    for (const json& m : ChatMessages(chat)) {
      if (m.value("role", "") != "assistant") continue;
      if (m["content"] == text && m.value("status", "") == "complete")
        ++whole;
      else
        other = m["content"].get<std::string>().substr(0, 80) + " " + m.value("status", "");
    }
    if (whole != answers) {
      return "the chat holds " + std::to_string(whole) + " whole answers of " +
             std::to_string(answers) + "; another reads: " + other;
    }
    return "";
  }

  // The loopback model as ConnectModel saves it, with a context that holds every answer of
  // the session, so that its turns are not stopped for the context's budget.
  void ConnectRoomyModel(const ChatServer& server) {
    auto [listed, settings] = Call("GET", "/api/v1/settings/model-connections");
    ASSERT_EQ(listed, 200) << settings.dump();
    const json profile = {{"revision", settings["data"]["revision"]},
                          {"profiles",
                           {{{"name", "Loop"},
                             {"baseURL", server.BaseURL()},
                             {"model", "m1"},
                             {"protocol", "chatCompletions"},
                             {"contextWindow", 10000000},
                             {"maxTokens", 200000},
                             {"enabled", true}}}}};
    auto [saved, body] = Call("PUT", "/api/v1/settings/model-connections", profile);
    ASSERT_EQ(saved, 200) << body.dump();
    auto [keyed, key_body] = Call("PUT", "/api/v1/settings/model-connections/profiles/loop/api-key",
                                  {{"apiKey", "sk-loop"}});
    ASSERT_EQ(keyed, 200) << key_body.dump();
  }

  // serve's resident MiB once it has been idle for the set time.
  double IdleMiB(Child& serve) {
    std::this_thread::sleep_for(std::chrono::seconds(g_idle_seconds));
    return static_cast<double>(StatusKiB(serve.pid(), "VmRSS")) / 1024.0;
  }

  std::mutex mu_;
  ChatServer::Answer answer_;
};

TEST_F(IdleMemory, AfterLongAnswers) {
  ChatServer model([this](const json&) { return Reply(); });
  Answer("好的。");
  std::unique_ptr<Child> serve = Start();
  ASSERT_GT(port_, 0);
  ConnectRoomyModel(model);
  std::printf("idle RSS of serve (MiB), each after %d s idle; target: at most 64 MiB over before\n",
              g_idle_seconds);

  ASSERT_EQ(Turn(NewProjectSession(), "好的。", 1), "");
  const double before_long = IdleMiB(*serve);
  const std::string long_text = NumberedText(8u << 20);
  Answer(long_text);
  const Session one = NewProjectSession();
  for (int i = 0; i < g_answers; ++i) ASSERT_EQ(Turn(one, long_text, i + 1), "") << "answer " << i;
  const double after_long = IdleMiB(*serve);
  std::printf("%2d answers of 8 MB in one session: before %7.1f  after %7.1f  (+%.1f)\n", g_answers,
              before_long, after_long, after_long - before_long);
  std::fflush(stdout);

  const double before_many = after_long;
  const std::string text = NumberedText(1u << 20);
  Answer(text);
  for (int i = 0; i < g_sessions; ++i)
    ASSERT_EQ(Turn(NewProjectSession(), text, 1), "") << "session " << i;
  const double after_many = IdleMiB(*serve);
  std::printf("%3d sessions of one 1 MB answer: before %7.1f  after %7.1f  (+%.1f)\n", g_sessions,
              before_many, after_many, after_many - before_many);
  std::fflush(stdout);
  pluvo::cmd::testing::ExitCodeAfterSignal(*serve, SIGINT, 20s);
}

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
      if (run.complete)
        ++complete;
      else
        whys += " [" + run.why.substr(0, 200) + "]";
    }
    std::printf(
        "%-5s %5zuB %6zuKB/s | %-32s | %-22s | %-22s | %d of %d (model's stream %.1f s)%s\n",
        c.name, c.piece, c.bytes_per_second / 1024, lags.c_str(), cpus.c_str(), pis.c_str(),
        complete, g_runs, model_s, whys.c_str());
    std::fflush(stdout);
    pluvo::cmd::testing::ExitCodeAfterSignal(*serve, SIGINT, 20s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool memory = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0)
      g_runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--only=", 0) == 0)
      g_only = arg.substr(7);
    else if (arg.rfind("--pace=", 0) == 0)
      g_pace = std::strtoull(arg.c_str() + 7, nullptr, 10);
    else if (arg == "--memory")
      memory = true;
    else if (arg.rfind("--idle=", 0) == 0)
      g_idle_seconds = std::max(0, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--answers=", 0) == 0)
      g_answers = std::max(1, std::atoi(arg.c_str() + 10));
    else if (arg.rfind("--sessions=", 0) == 0)
      g_sessions = std::max(1, std::atoi(arg.c_str() + 11));
  }
  ::testing::GTEST_FLAG(filter) = memory ? "IdleMemory.*" : "LongAnswer.*";
  return RUN_ALL_TESTS();
}
