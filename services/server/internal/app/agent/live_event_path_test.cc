// The live path the agent module assembles: the coordinator's event projector publishing to
// the event broker, which journals into the session's chat journal and fans out to
// subscribers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/event.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentapp/coordinator_event_projector.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::app::agentmodule::liveeventpath {
namespace {

namespace ag = ::pluvo::agent;
namespace service = ::pluvo::service;
using service::agentcontracts::AgentEvent;

// Serialising gives one string per event, so a single comparison covers all the fields that are
// marshalled.
std::string Wire(const AgentEvent& e) { return json::MarshalChecked(e).value(); }

// The id follows the sequence, so 2 gives "event-2", while time, run and session stay fixed. The
// session must remain "s1", the one the test loads back from the journal.
ag::Event Base(std::string_view kind, uint64_t sequence) {
  return ag::Event{.id = ag::EventID("event-" + std::to_string(sequence)),
                   .sequence = sequence,
                   .project_id = ag::ProjectID("global"),
                   .session_id = ag::SessionID("s1"),
                   .run_id = ag::RunID("r1"),
                   .kind = ag::EventKind(kind),
                   .created_at = Time::FromUnix(1714550400)};
}

// Sends two events through projector, broker and journal, then compares what was stored with what
// a subscriber got. The diagnostic must differ in its message alone and the tool event not at all.
TEST(LiveEventPathTest, APiNoticeReachesSubscribersHiddenWhileTheJournalKeepsIt) {
  testsupport::TempDir dir;
  std::shared_ptr<service::chat::Service> chat =
      service::chat::NewService(dir.Join("workspace"), nullptr, nullptr, Error());
  service::events::AgentEventBroker broker(service::chat::AgentEventJournal(chat));
  // Opened before anything is published. TryReceive below is not a wait, so the test relies on
  // events having been delivered by the time Publish returns.
  service::events::AgentEventSubscription subscriber = broker.Subscribe();
  // The callback refers to the broker, so the broker is declared first and outlives the projector.
  service::agentapp::CoordinatorEventProjector projector(
      [&](AgentEvent e) { broker.Publish(std::move(e)); }, nullptr, nullptr);
  ag::Event notice = Base(ag::kEventDiagnostic, 1);
  notice.diagnostic = ag::DiagnosticEvent{.severity = ag::DiagnosticSeverity("warning"),
                                          .message = "extension mcp.json: token sk-123 refused"};
  ag::Event tool = Base(ag::kEventToolStarted, 2);
  tool.tool = ag::ToolEvent{.call_id = "c1", .name = "bash", .status = ag::ToolStatus("running")};
  PLUVO_ASSERT_OK(projector.Publish(Context::Background(), notice));
  PLUVO_ASSERT_OK(projector.Publish(Context::Background(), tool));

  // The events carry project "global", yet they are looked up with an empty project id.
  Result<std::vector<AgentEvent>> journal =
      chat->LoadAgentEvents(Context::Background(), "", "s1", 0, 0);
  PLUVO_ASSERT_OK(journal);
  // An assertion rather than an expectation, because the indexing below needs both entries.
  ASSERT_EQ(journal->size(), 2u);
  service::events::AgentEventPtr shown = subscriber.Events().TryReceive();
  ASSERT_TRUE(shown);
  EXPECT_EQ((*journal)[0].message, "Pi：extension mcp.json: token sk-123 refused");
  EXPECT_EQ(shown->message, "Pi：Pi 运行时通知的详细信息已隐藏，请在模型与工具设置中检查配置。");
  // Copying the journaled event and swapping in the shown message leaves any other difference to
  // fail the comparison.
  AgentEvent kept = (*journal)[0];
  kept.message = shown->message;
  EXPECT_EQ(Wire(*shown), Wire(kept)) << "the same event, sequence and all, but its text";
  service::events::AgentEventPtr next = subscriber.Events().TryReceive();
  ASSERT_TRUE(next);
  EXPECT_EQ(Wire(*next), Wire((*journal)[1])) << "anything else goes out as journaled";
}

}  // namespace
}  // namespace pluvo::app::agentmodule::liveeventpath
