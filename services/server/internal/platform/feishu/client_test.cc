// The platform client against a fake open platform on loopback (HTTP calls and the event
// WebSocket in the platform's framing), and the event rules on their own.
#include "services/server/internal/platform/feishu/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/platform/feishu/fake_open_platform.h"

namespace pluvo::platform::feishu {
namespace {

using nlohmann::json;
using testing::DataFrame;
using testing::FakeOpenPlatform;

// Polls every 20 ms until the condition holds or the limit runs out. The last call after the loop
// catches a condition that came true during the final sleep, and checks once even when the limit
// is zero.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// The content argument is itself a JSON text, stored as a string inside the event, so it is parsed
// a second time after the envelope. The defaults give an event that NormalizeMessage accepts for
// "cli_app"; a case overrides only the arguments it is about.
std::string MessageEvent(const std::string& content, const std::string& type = "text",
                         const std::string& sender_type = "user",
                         const std::string& app = "cli_app", const json& mentions = json()) {
  json message = {{"message_id", "om_1"}, {"chat_id", "oc_1"},  {"chat_type", "group"},
                  {"message_type", type}, {"content", content}, {"create_time", "1714550400123"}};
  // The default is a null json, which leaves the key out altogether instead of sending "mentions":
  // null.
  if (!mentions.is_null()) message["mentions"] = mentions;
  return json{
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"app_id", app}, {"tenant_key", "tk"}}},
      {"event",
       {{"sender",
         {{"sender_id", {{"open_id", "ou_a"}}},
          {"sender_type", sender_type},
          {"tenant_key", "tk"}}},
        {"message", message}}}}
      .dump();
}

// The key is the placeholder that stands in the message text, and the open_id has to equal the bot
// id given to the normalizer. Only then does the mention count and the placeholder get cut from
// the text.
const json kBotMention = json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_bot"}}}}});

TEST(FeishuEventsTest, Messages) {
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
    std::string text;
    bool mentioned;
    bool supported;
  };
  const std::string post =
      json{{"zh_cn",
            {{"title", ""},
             {"content",
              json::array({json::array({{{"tag", "text"}, {"text", "see "}},
                                        {{"tag", "a"}, {"text", "doc"}, {"href", "https://x"}},
                                        {{"tag", "at"}, {"user_id", "ou_c"}}})})}}}}
          .dump();
  // Accepted and supported are separate outcomes. A bot sender or another app yields no record at
  // all, while an image, or a text of more than 65536 bytes such as the 70000 here, is accepted
  // with empty text and supported false.
  const std::vector<Case> cases = {
      {"mention then command",
       MessageEvent(R"({"text":"@_user_1 /status"})", "text", "user", "cli_app", kBotMention), true,
       "/status", true, true},
      {"no mention", MessageEvent(R"({"text":"/status"})"), true, "/status", false, true},
      {"bot sender", MessageEvent(R"({"text":"hi"})", "text", "app"), false, "", false, false},
      {"other app", MessageEvent(R"({"text":"hi"})", "text", "user", "cli_other"), false, "", false,
       false},
      {"image", MessageEvent(R"({"image_key":"k"})", "image"), true, "", false, false},
      {"post by locale", MessageEvent(post, "post"), true, "see doc (https://x)@ou_c", false, true},
      {"post with image",
       MessageEvent(R"({"en_us":{"content":[[{"tag":"img","image_key":"k"}]]}})", "post"), true, "",
       false, false},
      {"too long", MessageEvent(json{{"text", std::string(70000, 'a')}}.dump()), true, "", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeishuMessage m;
    ASSERT_EQ(events::NormalizeMessage("cli_app", "ou_bot", c.body, &m), c.accepted);
    // NormalizeMessage writes its output only on success, so a rejected event has no fields to
    // compare.
    if (!c.accepted) continue;
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.mentioned, c.mentioned);
    EXPECT_EQ(m.supported, c.supported);
    EXPECT_EQ(m.tenant_key, "tk");
    EXPECT_EQ(m.created_at.UnixMilli(), 1714550400123);
  }
}

TEST(FeishuEventsTest, PostLocalesCardsAndRemovals) {
  std::string text;
  // Both locales carry text, so this pins the precedence: zh_cn is looked up before en_us.
  EXPECT_TRUE(events::PostText(
      R"({"zh_cn":{"content":[[{"tag":"text","text":"中"}]]},"en_us":{"content":[[{"tag":"text","text":"en"}]]}})",
      "ou_bot", &text));
  EXPECT_EQ(text, "中");

  // The operator's tenant "other" contradicts the header's "tk". That alone must refuse the
  // action, since the app id, token and chat are all in order.
  const std::string card =
      R"({"header":{"app_id":"cli_app","tenant_key":"tk"},"event":{"operator":{"tenant_key":"other","open_id":"ou_a"},"action":{"value":{"token":"x"}},"context":{"open_chat_id":"oc_1"}}})";
  FeishuCardAction action;
  EXPECT_FALSE(events::NormalizeCardAction("cli_app", card, &action));

  // The same moment in milliseconds and in microseconds. The longer stamp must come out as the
  // same millisecond, with its last three digits, 456, dropped.
  for (const auto& [stamp, millis] : std::vector<std::pair<std::string, int64_t>>{
           {"1714550400123", 1714550400123}, {"1714550400123456", 1714550400123}}) {
    SCOPED_TRACE(stamp);
    FeishuChatRemoved removed;
    ASSERT_TRUE(events::NormalizeChatRemoved(
        "cli_app",
        R"({"header":{"app_id":"cli_app","tenant_key":"tk","create_time":")" + stamp +
            R"("},"event":{"chat_id":"oc_1"}})",
        &removed));
    EXPECT_EQ(removed.created_at.UnixMilli(), millis);
  }
}

TEST(FeishuClientTest, CallsCarryTheTenantTokenAndShapeMessages) {
  FakeOpenPlatform fake;
  // Only the bot and message paths need a script here; the fake's constructor already answers the
  // token call with "t-123".
  fake.Answer("/open-apis/bot/v3/info", R"({"code":0,"bot":{"open_id":"ou_bot","app_name":"B"}})");
  fake.Answer("/open-apis/im/v1/messages", R"({"code":0,"data":{"message_id":"om_9"}})");
  auto client = New("cli_app", "secret", {.base_url = fake.url()});
  Context ctx;
  auto bot = client->Identity(ctx);
  PLUVO_ASSERT_OK(bot);
  EXPECT_EQ(bot->open_id, "ou_bot");
  EXPECT_EQ(bot->name, "B");

  // The two kinds differ in how the body travels: guidance is plain text that the client wraps as
  // {"text":"hi"}, while an interactive body is already JSON and must arrive unchanged.
  FeishuDelivery guidance{.id = "d1", .chat_id = "oc_1", .kind = "guidance", .body = "hi"};
  auto sent = client->Send(ctx, guidance);
  PLUVO_ASSERT_OK(sent);
  EXPECT_EQ(*sent, "om_9");
  FeishuDelivery card{
      .id = "d2", .chat_id = "oc_1", .kind = "interactive", .body = R"({"elements":[]})"};
  PLUVO_ASSERT_OK(client->Send(ctx, card));

  std::vector<json> bodies;
  for (const testing::Seen& s : fake.Requests()) {
    // Matching the path together with its query picks out the sends and also proves that the
    // receiver is addressed by chat id. A send without that query would be missing from the count
    // below.
    if (s.target.rfind("/open-apis/im/v1/messages?receive_id_type=chat_id", 0) == 0) {
      EXPECT_EQ(s.authorization, "Bearer t-123");
      bodies.push_back(json::parse(s.body));
    }
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["msg_type"], "text");
  // The delivery's own id travels as the uuid, so sending the same delivery again would carry the
  // same value.
  EXPECT_EQ(bodies[0]["uuid"], "d1");
  EXPECT_EQ(bodies[0]["content"], R"({"text":"hi"})");
  EXPECT_EQ(bodies[1]["msg_type"], "interactive");
  EXPECT_EQ(bodies[1]["content"], R"({"elements":[]})");

  // One token for all calls; a refusal carries the platform's code and the status.
  int token_calls = 0;
  for (const testing::Seen& s : fake.Requests())
    token_calls += s.target.find("tenant_access_token") != std::string::npos;
  EXPECT_EQ(token_calls, 1);
  // Answer replaces the earlier script for this path, so the same call that succeeded above is now
  // refused.
  fake.Answer("/open-apis/bot/v3/info", R"({"code":99991400,"msg":"slow down"})", 429);
  auto refused = client->Identity(ctx);
  ASSERT_FALSE(refused.ok());
  APIError api;
  ASSERT_TRUE(AsAPIError(refused.error(), &api)) << refused.error().Message();
  EXPECT_EQ(api.code, 99991400);
  EXPECT_EQ(api.status, 429);
  // The message is built from the code and the status alone; the platform's own "slow down" does
  // not appear in it.
  EXPECT_EQ(refused.error().Message(), "feishu API error (code=99991400, status=429)");
}

TEST(FeishuClientTest, ChatPagingStops) {
  FakeOpenPlatform fake;
  auto client = New("cli_app", "secret", {.base_url = fake.url()});
  Context ctx;
  // The second page hands back the token "p1" that led to it, and the fake repeats its last
  // answer. A client that trusted has_more alone would keep asking for the same page.
  fake.AnswerSequence(
      "/open-apis/im/v1/chats",
      {R"({"code":0,"data":{"items":[{"chat_id":"a"}],"page_token":"p1","has_more":true}})",
       R"({"code":0,"data":{"items":[{"chat_id":"b"}],"page_token":"p1","has_more":true}})"});
  // The id is on neither page, so the search cannot end early on a match and has to reach the stop
  // rule.
  auto missing = client->Chat(ctx, "zzz");
  EXPECT_TRUE(Is(missing.error(), ErrFeishuNotFound));
  int pages = 0;
  for (const testing::Seen& s : fake.Requests())
    pages += s.target.rfind("/open-apis/im/v1/chats", 0) == 0;
  EXPECT_EQ(pages, 2);  // the repeated token ends the walk

  fake.Answer(
      "/open-apis/im/v1/chats",
      R"({"code":0,"data":{"items":[{"chat_id":"x"}],"page_token":"same","has_more":true}})");
  // Every page gives a new token as far as the client can tell: capped at 100 pages.
  int before = static_cast<int>(fake.Requests().size());
  fake.AnswerSequence("/open-apis/im/v1/chats", {});
  std::vector<std::string> many;
  // The tokens t0 to t149 all differ, so the repeated-token rule never fires within the cap, and
  // 150 scripted pages outlast it. The stop can then come only from the page limit.
  for (int i = 0; i < 150; ++i) {
    many.push_back(R"({"code":0,"data":{"items":[],"page_token":"t)" + std::to_string(i) +
                   R"(","has_more":true}})");
  }
  fake.AnswerSequence("/open-apis/im/v1/chats", many);
  EXPECT_TRUE(Is(client->Chat(ctx, "zzz").error(), ErrFeishuNotFound));
  // The difference counts requests of every path, so exactly 100 also shows that the walk fetched
  // no new tenant token.
  EXPECT_EQ(static_cast<int>(fake.Requests().size()) - before, 100);
}

TEST(FeishuClientTest, LongConnectionDeliversEventsAndAnswersCards) {
  FakeOpenPlatform fake;
  auto client = New("cli_app", "secret", {.base_url = fake.url()});
  // Guards messages and states, which the sink fills while Run is working on the runner thread and
  // the test reads from its own.
  std::mutex mu;
  std::vector<FeishuMessage> messages;
  std::vector<std::string> states;
  Sink sink;
  sink.message = [&](const Context&, const FeishuMessage& m) {
    std::lock_guard lock(mu);
    messages.push_back(m);
    return Error();
  };
  // The returned error decides the outcome of a card press: an empty Error accepts it, any other
  // refuses it.
  sink.action = [&](const Context&, const FeishuCardAction& a) {
    return a.token == "good" ? Error() : Error("stale card");
  };
  sink.state = [&](const std::string& s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  };
  auto [ctx, cancel] = WithCancel(Context());
  Error run_error;
  // Run blocks until its context ends, so it gets a thread of its own. The init-capture copies ctx
  // because a C++17 lambda cannot capture a structured binding directly.
  std::thread runner([&, ctx = ctx] { run_error = client->Run(ctx, "ou_bot", sink); });
  ASSERT_TRUE(Eventually([&] { return fake.Connections() == 1; }, std::chrono::seconds(5)));

  fake.Push(DataFrame("event", MessageEvent(R"({"text":"@_user_1 /status"})", "text", "user",
                                            "cli_app", kBotMention)));
  // The normalizer drops this event because its sender is an app, yet the platform must still get
  // an answer for it.
  fake.Push(DataFrame("event", MessageEvent(R"({"text":"x"})", "text", "app"), "msg-2"));
  const std::string card =
      R"({"header":{"event_type":"card.action.trigger","app_id":"cli_app","tenant_key":"tk"},"event":{"operator":{"tenant_key":"tk","open_id":"ou_a"},"action":{"value":{"token":"good"}},"context":{"open_chat_id":"oc_1"}}})";
  fake.Push(DataFrame("event", card, "msg-3"));
  // Three data frames have to come back: for the message, for the dropped event and for the card.
  // Pings arrive as control frames and are left out of the count.
  ASSERT_TRUE(Eventually(
      [&] {
        int answers = 0;
        for (const auto& f : fake.Received()) answers += f.method == internal::kDataFrame;
        return answers == 3;
      },
      std::chrono::seconds(5)));
  {
    std::lock_guard lock(mu);
    // Two message events were pushed but only one reaches the sink, since the one sent by an app
    // was filtered out.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "/status");
    EXPECT_TRUE(messages[0].mentioned);
    EXPECT_EQ(states.front(), "connected");
  }
  bool pinged = false;
  for (const internal::Frame& f : fake.Received()) {
    if (f.method == internal::kControlFrame) {
      // The service number 42 comes from service_id in the WebSocket address that the fake's
      // endpoint call hands out, so the ping shows that the client read it from there.
      pinged = f.Header("type") == "ping" && f.service == 42;
      continue;
    }
    json answer = json::parse(f.payload);
    EXPECT_EQ(answer["code"], 200);
    EXPECT_FALSE(f.Header("biz_rt").empty());
    // Only the card's answer is checked for data, because the toast is shown in reply to a card
    // press.
    if (f.Header("message_id") == "msg-3") {
      std::string data = answer["data"].get<std::string>();
      // The toast travels base64-encoded.
      EXPECT_EQ(data,
                "eyJ0b2FzdCI6eyJ0eXBlIjoic3VjY2VzcyIsImNvbnRlbnQiOiLlt7LmjqXmlLbvvIzmraPlnKjlpITnkI"
                "YifX0=");
    }
  }
  EXPECT_TRUE(pinged);

  // A dropped connection comes back by itself.
  fake.DropConnection();
  // Connections counts every WebSocket opened so far, not those open now, so 2 means that a second
  // one was made after the drop.
  EXPECT_TRUE(Eventually([&] { return fake.Connections() == 2; }, std::chrono::seconds(5)));
  {
    std::lock_guard lock(mu);
    // Searched anywhere in the list, because another "connected" may already follow it by now.
    EXPECT_NE(std::find(states.begin(), states.end(), "reconnecting"), states.end());
  }
  // The cancel must come before the join, since Run keeps reconnecting until its context ends.
  // After the join run_error can be read without a lock, and it must be empty: a cancelled run is
  // not a failure.
  cancel();
  runner.join();
  PLUVO_EXPECT_OK(run_error);
}

TEST(FeishuClientTest, RefusedEndpointEndsTheConnection) {
  FakeOpenPlatform fake;
  fake.Answer("/callback/ws/endpoint", R"({"code":1000040343,"msg":"forbidden"})");
  auto client = New("cli_app", "secret", {.base_url = fake.url()});
  // Called on the test's own thread because Run must return by itself here. A client that retried
  // this refusal would hang the test.
  Error err = client->Run(Context(), "", Sink{});
  EXPECT_TRUE(err);
  for (const testing::Seen& s : fake.Requests()) {
    if (s.target == "/callback/ws/endpoint") {
      EXPECT_EQ(json::parse(s.body)["AppID"], "cli_app");
    }
  }
  // The app secret given to New must not leak into the error text, which may end up in logs.
  EXPECT_EQ(err.Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace pluvo::platform::feishu
