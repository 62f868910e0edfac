// One worker pass of the Feishu bridge (card answers, card reconciliation, admission,
// projection, delivery) over a workspace with 10,000 conversations, 10 of them with open
// runs, and 100,000 delivered rows, against the same pass over a workspace holding only
// the 10 open conversations. Fails when the large pass takes more than twice as long or
// more than 100 ms (medians of the rounds).
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja feishu_worker_pass_bench
//   bin/feishu_worker_pass_bench [--rounds=20]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "packages/agent/errors.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo {
namespace {

using service::feishu::AgentRunView;
using service::feishu::AgentSessionView;

constexpr int kOpen = 10;
// The quiet rows bring the large workspace to 10,000 conversations, so this is 9,990. The delivery
// insert in Open repeats that number as a literal, and the two have to change together.
constexpr int kQuiet = 10000 - kOpen;
constexpr int kDelivered = 100000;

// std::exit skips the destructors of local objects, so a run that ends here leaves its temporary
// directory behind.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "feishu_worker_pass_bench: %s\n", what.c_str());
  std::exit(1);
}

// An Error converts to true when it holds a failure. The label names the setup step in the
// message.
void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// Every session exists and every run is still running.
class RunningAgent : public service::feishu::Agent {
 public:
  Result<AgentRunView> Run(const Context&, std::string_view, std::string_view id) override {
    // The id comes back unchanged and the status stays "running", so no pass learns from this
    // agent that a run has ended, and the open runs stay open from round to round.
    return AgentRunView{.id = std::string(id), .status = "running"};
  }
  Result<AgentSessionView> Session(const Context&, std::string_view, std::string_view id) override {
    return AgentSessionView{.id = std::string(id)};
  }
  Result<AgentSessionView> CreateSession(const Context&, std::string_view, std::string_view id,
                                         std::string_view) override {
    return AgentSessionView{.id = std::string(id)};
  }
  Result<AgentRunView> SubmitMessageWithAdmission(
      const Context&, const service::agentcontracts::AgentMessageRequest&,
      std::string_view id) override {
    return AgentRunView{.id = std::string(id), .status = "running"};
  }
  Error CancelRun(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Error();
  }
  Error ResolveInteraction(
      const Context&, const service::agentcontracts::AgentInteractionDecisionRequest&) override {
    return Error();
  }
};

// The journals hold nothing new.
class QuietJournal : public service::feishu::Journal {
 public:
  Result<std::vector<service::agentcontracts::AgentEvent>> LoadAgentEvents(const Context&,
                                                                           std::string_view,
                                                                           std::string_view,
                                                                           int64_t, int) override {
    // An empty list is a successful answer, so the projection step pays for its lookups but gets
    // no events to turn into deliveries.
    return std::vector<service::agentcontracts::AgentEvent>{};
  }
};

// Answers at once from memory, so the timings hold the bridge's own work and its database access
// but no network time.
class LocalClient : public platform::feishu::Client {
 public:
  Result<platform::feishu::FeishuChat> Chat(const Context&, std::string_view) override {
    return platform::feishu::ErrFeishuNotFound;
  }
  Result<platform::feishu::FeishuChats> Chats(const Context&, std::string_view) override {
    return platform::feishu::FeishuChats{};
  }
  Result<platform::feishu::FeishuIdentity> Identity(const Context&) override {
    return platform::feishu::FeishuIdentity{.open_id = "ou_bot", .name = "Bot"};
  }
  Error Run(const Context&, const std::string&, const platform::feishu::Sink&) override {
    // Returns without touching the sink. Messages enter the bench only through the Receive calls
    // in Open.
    return Error();
  }
  Result<std::string> Send(const Context&, const platform::feishu::FeishuDelivery&) override {
    // Each delivery gets the same message id.
    return std::string("om_1");
  }
  Error Update(const Context&, std::string_view, std::string_view) override { return Error(); }
};

struct Workspace {
  std::shared_ptr<sqldb::DB> db;
  std::shared_ptr<service::feishu::Service> bridge;
  platform::feishu::FeishuConfig config;
  std::shared_ptr<LocalClient> client = std::make_shared<LocalClient>();
};

// Builds a workspace in a fixed order: schema, service, saved configuration, ten live
// conversations, and for the large one the copied rows. The copies come last because they take an
// existing row of each table as their template.
Workspace Open(const std::string& path, bool large) {
  Context ctx;
  Workspace ws;
  Result<std::shared_ptr<sqldb::DB>> db = repository::OpenSQLite(ctx, path);
  if (!db.ok()) Die("open: " + db.error().Message());
  ws.db = *db;
  Check(repository::EnsureWorkspaceSchema(ctx, *ws.db), "schema");
  service::feishu::Dependencies d;
  d.store = std::make_shared<repository::feishu::Store>(ws.db);
  d.get_setting = [](std::string_view) -> Result<std::optional<std::string>> {
    // An empty optional inside a successful Result: the setting is absent, which is not an error.
    return std::optional<std::string>();
  };
  d.set_setting = [](std::string_view, std::string_view) { return Error(); };
  d.get_credential = [](std::string_view) -> Result<std::string> { return std::string("s"); };
  d.set_credential = [](std::string_view, std::string_view) { return Error(); };
  d.clear_credential = [](std::string_view) { return Error(); };
  // The factory lambda captures this local shared pointer by value, so it shares ownership of the
  // client and holds no reference to ws, which is returned from this function.
  auto client = ws.client;
  d.factory = [client](const std::string&, const std::string&) { return client; };
  d.workspace_dir = path;
  d.project_active = [](const std::string&) { return true; };
  d.inspect = [](const Context&,
                 const std::string&) -> Result<std::vector<service::feishu::ModelOption>> {
    return std::vector<service::feishu::ModelOption>{{.value = "gpt"}};
  };
  d.agent = std::make_shared<RunningAgent>();
  d.journal = std::make_shared<QuietJournal>();
  Result<std::shared_ptr<service::feishu::Service>> bridge = service::feishu::Service::New(d);
  if (!bridge.ok()) Die("bridge: " + bridge.error().Message());
  ws.bridge = *bridge;
  // The values here have to agree with the rest of the setup: "gpt" is the one model that inspect
  // offers, and "cli_app" and "ou_a" are the app and sender of the messages received below. The
  // configuration that comes back is the one handed to each later call.
  Result<platform::feishu::FeishuConfig> saved =
      ws.bridge->SaveConfig(ctx, {.app_id = "cli_app",
                                  .app_secret = std::string("s"),
                                  .enabled = true,
                                  .authorized_users = {"ou_a"},
                                  .runtime = {.model = "gpt"}});
  if (!saved.ok()) Die("config: " + saved.error().Message());
  ws.config = *saved;

  // The open conversations: one admitted message each, its notice sent.
  for (int i = 0; i < kOpen; ++i) {
    // Message and chat ids both carry i, giving om_0 with oc_0 up to om_9 with oc_9, so the ten
    // messages fall into ten separate chats.
    Check(ws.bridge->Receive(ctx, ws.config,
                             {.id = "om_" + std::to_string(i),
                              .app_id = "cli_app",
                              .tenant_key = "t1",
                              .chat_id = "oc_" + std::to_string(i),
                              .chat_type = "p2p",
                              .sender_open_id = "ou_a",
                              .text = "go",
                              .supported = true,
                              .created_at = Time::Now()}),
          "receive");
  }
  // Admit has to come before Deliver, which sends what admission queued. Both also have to precede
  // the copies below, since those need a row in the inbox and in the deliveries table.
  ws.bridge->Admit(ctx, ws.config);
  ws.bridge->Deliver(ctx, *ws.client, ws.config);
  if (!large) return ws;

  // The quiet ones with their finished messages and the delivered history, copied from the
  // rows of the first.
  Check(ws.db
            ->Exec(ctx,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO feishu_conversations SELECT 'fs-q' || i, 'route-' || i, "
                   "c.account_id, c.tenant_key, 'oc_q' || i, c.sender_open_id, c.project_id, "
                   "c.binding_revision, c.current, 7, c.created_at FROM n, "
                   "(SELECT * FROM feishu_conversations LIMIT 1) c",
                   kQuiet)
            .error(),
        "conversations");
  // The conversation id 'fs-q' || i ties each message to the conversation made above with the same
  // i. The key is q followed by 31 digits, 32 characters in all, and the state 'done' marks the
  // message as finished.
  Check(ws.db
            ->Exec(ctx,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO feishu_inbox SELECT printf('q%031d', i), e.account_id, "
                   "e.tenant_key, 'om_q' || i, 'fs-q' || i, 'fs-run-q' || i, e.sender_open_id, "
                   "e.payload, 'done', e.created_at, e.updated_at FROM n, "
                   "(SELECT * FROM feishu_inbox LIMIT 1) e",
                   kQuiet)
            .error(),
        "inbox");
  // i % 9990 + 1 spreads the rows over the quiet conversations: i = 1 goes to fs-q2, i = 9989 to
  // fs-q9990 and i = 9990 to fs-q1. Ten full turns use 99,900 rows and the last 100 go to fs-q2
  // through fs-q101, so a conversation holds 10 or 11. The keys are 32 digits with no leading q,
  // and the second column runs from 1,001 to 101,000 without repeats.
  Check(ws.db
            ->Exec(ctx,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO feishu_deliveries SELECT printf('%032d', i), 1000 + i, "
                   "d.account_id, 'fs-q' || (i % 9990 + 1), '', 'oc_q' || (i % 9990 + 1), "
                   "d.project_id, 0, 'text', 'answer', 'sent', 'om_x', 1, d.retry_at, "
                   "d.created_at FROM n, (SELECT * FROM feishu_deliveries LIMIT 1) d",
                   kDelivered)
            .error(),
        "deliveries");
  return ws;
}

// Runs the five steps in one thread, one after another, and times them together. The database is
// not reset between calls, so each pass starts from what the one before it left.
double PassMillis(Workspace& ws) {
  Context ctx;
  const auto start = std::chrono::steady_clock::now();
  ws.bridge->ProcessActions(ctx, ws.config);
  ws.bridge->ReconcileCards(ctx, ws.config);
  ws.bridge->Admit(ctx, ws.config);
  ws.bridge->ProjectEvents(ctx, ws.config);
  ws.bridge->Deliver(ctx, *ws.client, ws.config);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(Workspace& ws, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(PassMillis(ws));
  std::sort(times.begin(), times.end());
  // Needs at least one round, which main ensures. With 20 rounds this is index 10, the eleventh
  // smallest and so the upper of the two middle values.
  return times[times.size() / 2];
}

}  // namespace
}  // namespace pluvo

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, and the lower bound turns that into one round.
    // If the flag is repeated, the last one counts.
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  std::string dir = (std::filesystem::temp_directory_path() / "feishu_pass_XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters in place, so it needs the string's
  // own writable buffer.
  if (mkdtemp(dir.data()) == nullptr) pluvo::Die("mkdtemp");
  pluvo::Workspace small = pluvo::Open(dir + "/small.db", false);
  pluvo::Workspace large = pluvo::Open(dir + "/large.db", true);
  const double base = pluvo::Median(small, rounds);
  const double full = pluvo::Median(large, rounds);
  // The floor of 0.001 ms keeps the division defined when the small pass is too quick to measure.
  const double ratio = full / std::max(base, 0.001);
  std::printf("pass over %d open conversations: %.2f ms\n", pluvo::kOpen, base);
  std::printf("pass over 10000 conversations and %d delivered rows: %.2f ms (%.2fx)\n",
              pluvo::kDelivered, full, ratio);
  // The directory goes before the verdict, so a run that misses the target cleans up too.
  std::filesystem::remove_all(dir);
  // Either limit fails the run on its own. A base of 30 ms and a full pass of 70 ms fail on the
  // ratio, 2.33, while 60 ms and 110 ms give 1.83 and fail on the time.
  if (full > 100.0 || ratio > 2.0) {
    std::printf("FAIL: the target is at most 2x and under 100 ms\n");
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
