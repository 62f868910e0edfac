/*
 * Checks how two host wrappers route calls: one that answers connection-store methods itself and
 * one that admits only declared services. Recording hosts stand behind the wrappers and note what
 * gets through, so the tests can tell a refused call from a forwarded one. Results and errors are
 * compared by their exact text.
 */
#include "packages/modelplugins/pluginapi/connection_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/modelplugins/pluginapi/restricted_host.h"
#include "packages/modelplugins/pluginapi/testing/memory_connection_store.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

using testing::MemoryConnectionStore;

// Records what reached it; streams two events when asked to.
class RecordingHost : public ToolHost {
 public:
  // Logs the method and input as one string, such as "assets@1/stage {}". The fixed answer differs
  // from the streaming one, which shows the path a call took.
  Result<json::Raw> Call(const Context&, std::string_view method, const json::Raw& input) override {
    calls.push_back(std::string(method) + " " + input.text());
    return json::Raw(R"({"plain":true})");
  }
  std::vector<std::string> calls;
};

// Inherits the plain Call, so one object serves both paths. The "events " prefix marks calls that
// came in through the streaming one.
class StreamingHost : public RecordingHost, public StreamingToolHost {
 public:
  Result<json::Raw> CallWithEvents(const Context&, std::string_view method, const json::Raw&,
                                   const ToolEventFunc& emit) override {
    calls.push_back("events " + std::string(method));
    // A failing emit ends the call here, before the second event.
    PLUVO_TRY(emit(json::Raw("1")));
    PLUVO_TRY(emit(json::Raw("2")));
    return json::Raw(R"({"streamed":true})");
  }
};

// Builds a valid request of exactly size bytes. The opening takes 7 bytes and the closing 2, so
// 1048576 leaves 1048567 for the ID. A size below 9 would wrap around in the unsigned subtraction.
std::string Padded(size_t size) {
  std::string body = R"({"id":")";
  body += std::string(size - body.size() - 2, 'x');
  return body + "\"}";
}

TEST(PluginConnectionHostTest, StoreRequests) {
  auto store = std::make_shared<MemoryConnectionStore>(
      std::vector<StoredConnection>{{.id = "a", .name = "A", .enabled = true}});
  auto base = std::make_shared<RecordingHost>();
  PluginConnectionHost host(base, store);
  const Context ctx;
  // An empty error means the call must succeed.
  struct Case {
    const char* name;
    std::string method;
    std::string input;
    std::string error;
  };
  // The two padded cases pin the size limit from both sides. At exactly 1 MiB the request is
  // decoded and reaches the store, which does not know the long ID; one byte more is refused
  // before decoding.
  const std::vector<Case> cases = {
      {"list", "connection-store@1/list", "{}", ""},
      {"resolve", "connection-store@1/resolve", R"({"id":"a"})", ""},
      {"empty operation", "connection-store@1/", R"({"start":true})",
       "unsupported connection store operation"},
      {"exactly 1 MiB", "connection-store@1/resolve", Padded(1048576), "connection not found"},
      {"1 MiB and one byte", "connection-store@1/list", Padded(1048577),
       "connection request exceeds limits"},
      {"unknown member", "connection-store@1/list", R"({"token":"x"})",
       "invalid connection request"},
      {"second value", "connection-store@1/list", "{} {}", "invalid connection request"},
      {"empty input", "connection-store@1/list", "", "invalid connection request"},
      {"null", "connection-store@1/list", "null", "invalid connection request"},
      {"list instead of object", "connection-store@1/list", "[]", "invalid connection request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host.Call(ctx, c.method, json::Raw(c.input)).error().Message(), c.error);
  }
  std::vector<MemoryConnectionStore::Received> calls = store->Calls();
  // The four are the list, the resolve, the empty operation and the 1 MiB resolve, in table order.
  ASSERT_EQ(calls.size(), 4u);  // refused requests never reach the store
  EXPECT_EQ(calls[1].operation, "resolve");
  EXPECT_EQ(calls[1].request.id, "a");
  EXPECT_EQ(calls[2].operation, "");
  EXPECT_TRUE(calls[2].request.start);
  // A store error is returned as it is; the wrapped host is not tried as a fallback.
  EXPECT_TRUE(base->calls.empty());

  Result<json::Raw> listed = host.Call(ctx, "connection-store@1/list", json::Raw("{}"));
  PLUVO_ASSERT_OK(listed);
  // Members with empty, false or zero values are written out too. The two raw literals join into
  // one string.
  EXPECT_EQ(listed->text(), R"([{"id":"a","name":"A","endpoint":"","enabled":true,"managed":false,)"
                            R"("maxConcurrent":0}])");
}

TEST(PluginConnectionHostTest, OtherMethodsReachTheWrappedHost) {
  auto store = std::make_shared<MemoryConnectionStore>();
  auto streaming = std::make_shared<StreamingHost>();
  PluginConnectionHost host(streaming, store);
  std::vector<std::string> events;
  // Returning an empty Error tells the host to go on streaming.
  auto emit = [&](const json::Raw& event) {
    events.push_back(event.text());
    return Error();
  };
  const Context ctx;

  EXPECT_THAT(host.Call(ctx, "assets@1/stage", json::Raw("{}")),
              pluvo::testsupport::IsOkAndHolds(json::Raw(R"({"plain":true})")));
  EXPECT_THAT(host.CallWithEvents(ctx, "assets@1/stage", json::Raw("{}"), emit),
              pluvo::testsupport::IsOkAndHolds(json::Raw(R"({"streamed":true})")));
  EXPECT_EQ(events, (std::vector<std::string>{"1", "2"}));
  // A store method is answered without events, also through CallWithEvents.
  PLUVO_EXPECT_OK(host.CallWithEvents(ctx, "connection-store@1/list", json::Raw("{}"), emit));
  // Still the two events from the assets call, so the store call added none.
  EXPECT_EQ(events.size(), 2u);
  // The store call is absent from this log, so it never reached the wrapped host.
  EXPECT_EQ(streaming->calls,
            (std::vector<std::string>{"assets@1/stage {}", "events assets@1/stage"}));

  // With a base that cannot stream, CallWithEvents falls back to its plain Call.
  auto plain = std::make_shared<RecordingHost>();
  PluginConnectionHost over_plain(plain, store);
  EXPECT_THAT(over_plain.CallWithEvents(ctx, "assets@1/stage", json::Raw("{}"), emit),
              pluvo::testsupport::IsOkAndHolds(json::Raw(R"({"plain":true})")));
}

// Covers which method names pass the filter, streaming through it, and a missing host behind it.
TEST(RestrictedHostTest, ForwardsOnlyDeclaredServices) {
  auto streaming = std::make_shared<StreamingHost>();
  RestrictedHost host(streaming, {"connection-store@1", "assets@1"});
  std::vector<std::string> events;
  auto emit = [&](const json::Raw& event) {
    events.push_back(event.text());
    return Error();
  };
  const Context ctx;
  // The service is the part before the first slash; further slashes belong to the method and do
  // not matter.
  PLUVO_EXPECT_OK(host.Call(ctx, "assets@1/stage/deep", json::Raw("{}")));
  // This wrapper gives the connection store no special treatment, so the call streams like any
  // other declared service.
  PLUVO_EXPECT_OK(host.CallWithEvents(ctx, "connection-store@1/list", json::Raw("{}"), emit));
  EXPECT_EQ(events.size(), 2u);
  // In turn: no slash after the service, a longer version that shares the prefix, a different
  // name, an empty service, and a declared service that is not at the start.
  for (const char* method : {"assets@1", "assets@10/x", "asset@1/x", "/x", "x/assets@1/y"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(host.Call(ctx, method, json::Raw("{}")).error().Message(), "undeclared host service");
    EXPECT_EQ(host.CallWithEvents(ctx, method, json::Raw("{}"), emit).error().Message(),
              "undeclared host service");
  }
  // Just the two accepted calls; none of the refused ones was forwarded.
  EXPECT_EQ(streaming->calls.size(), 2u);

  auto plain = std::make_shared<RecordingHost>();
  RestrictedHost over_plain(plain, {"assets@1"});
  PLUVO_EXPECT_OK(over_plain.CallWithEvents(ctx, "assets@1/stage", json::Raw("{}"), emit));
  EXPECT_EQ(plain->calls, std::vector<std::string>{"assets@1/stage {}"});

  // Without a host, even a declared service gets the same error as an undeclared one.
  RestrictedHost without_host(nullptr, {"assets@1"});
  EXPECT_EQ(without_host.Call(ctx, "assets@1/stage", json::Raw("{}")).error().Message(),
            "undeclared host service");
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi
