/*
 * Runs the image provider against a scripted gateway and checks what was sent, how often a result
 * was polled and what the caller got back. ImageFixture compiles a manifest entry into a catalog
 * model and points the configuration at ImageGateway, whose two handlers record a request before
 * asking the test's script for the reply. Configuration has to be set before Provider() is called
 * and scripts before Generate; the recorded posts and polls are read after Generate has returned.
 * Answer parsing and most batch receipt checks skip the gateway and hand JSON straight to
 * ImagesResult.
 */
#include "packages/providers/quorvel/images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "packages/base/base64.h"
#include "packages/base/crypto.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/progress.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace gen = generationengine;

// The smallest byte strings the sniffer and the header reader take for each format.
std::string PNGBytes(uint32_t width = 1, uint32_t height = 1) {
  // The length is given because the literal holds zero bytes: 8 bytes of signature, 4 of chunk
  // length (13) and 4 of chunk type make 16.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {width, height}) {
    // PNG stores sizes with the high byte first, so a width of 5 becomes 00 00 00 05.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
  }
  // Bit depth 8, colour type 2 and three zero method bytes complete the 13 bytes of IHDR data (4 +
  // 4 + 5). No checksum or pixel data follows, so the 29 bytes suit a header check but not a
  // decoder.
  bytes.append("\x08\x02\0\0\0", 5);
  return bytes;
}
// Start marker, APP0 marker, segment length and the JFIF tag, 11 bytes in all. There is no frame
// header, so no width or height can be read from it.
std::string JPEGBytes() { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11); }

// Default PNG of 1 by 1 pixel, in the form that both answers and data URIs carry.
std::string PNG64() { return EncodeBase64(PNGBytes()); }

// What the gateway names the image operation of a key, computed apart from the client.
std::string GatewayOperationID(const std::string& subject, const std::string& key) {
  // The zero byte keeps subject and key apart: without it "ab" with "c" and "a" with "bc" would
  // hash to the same id.
  std::string joined = subject;
  joined.push_back('\0');
  joined += key;
  // Half of the 32 digest bytes is kept, which gives 32 hexadecimal digits after the prefix.
  return "imggen_" + crypto::HexEncode(crypto::Sha256(joined).substr(0, 16));
}

// A valid completed answer that tests then damage or extend. The token figures add up (3 + 5 = 8),
// the images are identical, and the model is fixed to "image-1", so a test that goes to another
// upstream model has to replace or erase that member.
Json ImageAnswer(const std::string& id, double credits, int images = 1) {
  Json data = Json::array();
  for (int i = 0; i < images; ++i)
    data.push_back({{"b64_json", PNG64()}, {"media_type", "image/png"}});
  return {{"id", id},
          {"model", "image-1"},
          {"status", "completed"},
          {"created", 1700000000},
          {"data", data},
          {"usage",
           {{"prompt_tokens", 3},
            {"completion_tokens", 5},
            {"total_tokens", 8},
            {"cost", 0.5},
            {"credits", credits}}}};
}

// The id names the operation and the polling address ends in the key, so a test can make either
// one disagree with the request. With "accepted" the provider goes on polling; with "unknown" it
// gives up after that answer.
Json PendingReceipt(const std::string& id, const std::string& key,
                    const std::string& submission = "accepted") {
  return {{"id", id},
          {"status", "pending"},
          {"polling_url", "/api/v1/images/results/" + key},
          {"submission_status", submission}};
}

// A gateway whose image answers a test scripts per call: each gets the call's number (from
// 0), the idempotency key and the operation id of the key for "subject-1".
struct ImageGateway {
  // What a script returns; a reply that sets no status is a 200.
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Script = std::function<Reply(int call, const std::string& key, const std::string& id)>;

  ImageGateway()
      : server({
            {"POST", "/images",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               std::string key = req.Header("Idempotency-Key");
               int call = 0;
               {
                 // The lock covers numbering and recording only. It is released before the script
                 // runs, so a script may take its time without holding up another request's
                 // record.
                 std::lock_guard lock(mu);
                 // The number is the count of posts recorded so far, hence a test that clears
                 // posts starts its script at call 0 again.
                 call = static_cast<int>(posts.size());
                 posts.push_back({Json::parse(req.body), key});
               }
               // The subject is fixed here, whatever the credentials say; it has to equal the one
               // CompiledModel sets and WebOperation returns.
               Reply reply = post(call, key, GatewayOperationID("subject-1", key));
               res.status = reply.status;
               res.Content(reply.body, "application/json");
             }},
            {"GET", R"(/images/results/(.+))",
             [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
               std::string key = req.matches[1];
               int call = 0;
               {
                 std::lock_guard lock(mu);
                 call = static_cast<int>(polls.size());
                 // Stamped on arrival and before the script answers, so differences between
                 // entries are the gaps the gateway saw between polls.
                 polls.push_back(std::chrono::steady_clock::now());
               }
               Reply reply = poll(call, key, GatewayOperationID("subject-1", key));
               res.status = reply.status;
               res.Content(reply.body, "application/json");
             }},
        }) {}

  struct Post {
    Json body;
    std::string key;
  };
  std::mutex mu;
  std::vector<Post> posts;
  std::vector<std::chrono::steady_clock::time_point> polls;
  // Unless a test scripts it, a post succeeds with one image for 2 credits under the operation id
  // that belongs to the key.
  Script post = [](int, const std::string&, const std::string& id) {
    return Reply{200, ImageAnswer(id, 2).dump()};
  };
  // Unless a test scripts it, a poll finds no result, which ends recovery at once instead of
  // letting it wait out the window.
  Script poll = [](int, const std::string&, const std::string&) { return Reply{404, "{}"}; };
  // Declared last on purpose: its handlers use the mutex, the vectors and the scripts, so it has
  // to be built after them and destroyed before them.
  testing::FakeGateway server;
};

// The compiled model of one manifest entry, loaded for "subject-1".
RemoteModel CompiledModel(const Json& entry) {
  Result<Manifest> manifest = DecodeManifest(testing::Manifest({entry}).dump());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a model.
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  Result<CompiledCatalog> compiled = CompileCatalog(manifest->models);
  EXPECT_TRUE(compiled.ok()) << compiled.error().Message();
  // One entry went into the manifest, so the first compiled model is the one wanted.
  RemoteModel model = compiled->models.begin()->second;
  model.subject = "subject-1";
  return model;
}

// Up to four images at once, no fixed count choices.
Json CountFreeImageModel() {
  Json entry = testing::ImageModel();
  // Without the list of choices tests may ask for one, two or three images, or leave "n" out.
  entry["image"].erase("countOptions");
  return entry;
}

// Everything one test needs. The gateway is declared first so that it is already running when the
// constructor body reads its address for the configuration.
struct ImageFixture {
  explicit ImageFixture(Json entry = CountFreeImageModel(),
                        std::shared_ptr<CredentialSource> account = nullptr)
      : model(CompiledModel(entry)) {
    if (!account) account = std::make_shared<testing::SwitchableAccount>();
    // The window and interval are short to keep recovery tests quick; a test that needs others
    // changes config before it calls Provider().
    config = Config{.base_url = gateway.server.url(),
                    .credentials = std::move(account),
                    .recovery_window = 2s,
                    .recovery_interval = 150ms};
  }
  // Builds a new provider from the present config on each call, so two calls share no provider
  // state, and a change to config reaches the next provider but not an earlier one.
  ImageProvider Provider() { return ImageProvider(config, model.route, model); }
  gen::Request Request(Json params) const {
    gen::Request request{.kind = "image",
                         .route_id = model.route.id,
                         .version_id = model.route.version_id,
                         .prompt = "a cat"};
    // Copies each member of the JSON object into the typed parameter map, so tests can write
    // parameters as plain JSON.
    for (const auto& [key, value] : params.items()) request.params[key] = json::Value(value);
    return request;
  }

  ImageGateway gateway;
  RemoteModel model;
  Config config;
};

// Three images at 1:1 and 1K, a pair that this catalog model maps to the size "1024x1024".
const Json kThree = {{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"n", 3}};

// A missing entry reads as -1, which no count or credit figure in these tests equals, so absence
// fails a comparison instead of passing as zero.
double Meta(const gen::Response& r, const std::string& key) {
  auto it = r.metadata.find(key);
  return it == r.metadata.end() ? -1 : it->second.get().get<double>();
}

// The second of three requests is refused with a 400. That is a definite answer, so it is not
// polled, the third request is dropped, and the first image comes back as a partial success.
TEST(QuorvelImages, EachImageIsOneRequestAndAFailureKeepsWhatArrived) {
  ImageFixture f;
  f.gateway.post = [](int call, const std::string&, const std::string& id) {
    if (call == 1) return ImageGateway::Reply{400, R"({"error":{"code":"bad"}})"};
    return ImageGateway::Reply{200, ImageAnswer(id, 2).dump()};
  };
  Result<gen::Response> result = f.Provider().Generate(Context::Background(), f.Request(kThree));
  ASSERT_TRUE(result.ok()) << result.error().Message();

  ASSERT_EQ(f.gateway.posts.size(), 2u) << "the third request is never sent";
  // This account's keys are random, in contrast to the derived "webimg_" keys of a web operation.
  const std::regex random_key("^imgreq_[0-9a-f]{32}$");
  for (const ImageGateway::Post& post : f.gateway.posts) {
    EXPECT_EQ(post.body["n"], 1);
    EXPECT_EQ(post.body["model"], "image-1");
    EXPECT_EQ(post.body["size"], "1024x1024");
    EXPECT_EQ(post.body["prompt"], "a cat");
    EXPECT_TRUE(std::regex_match(post.key, random_key)) << post.key;
  }
  // A shared key would make the second request a repeat of the first in the gateway's eyes, not a
  // new image.
  EXPECT_NE(f.gateway.posts[0].key, f.gateway.posts[1].key);

  ASSERT_EQ(result->assets.size(), 1u);
  const std::string first_id = GatewayOperationID("subject-1", f.gateway.posts[0].key);
  EXPECT_EQ(result->id, first_id);
  EXPECT_EQ(result->assets[0].mime_type, "image/png");
  EXPECT_EQ(result->assets[0].metadata.at("request_id").get(), first_id);
  EXPECT_EQ(result->assets[0].metadata.at("batch_index").get(), 0);
  EXPECT_EQ(result->metadata.at("partial_success").get(), true);
  // Requested less received, 3 - 1 = 2: the refused request and the one that was not sent both
  // count.
  EXPECT_EQ(Meta(*result, "failed_image_count"), 2);
  EXPECT_EQ(Meta(*result, "successful_image_count"), 1);
  EXPECT_EQ(Meta(*result, "requested_image_count"), 3);
  EXPECT_EQ(Meta(*result, "credits"), 2);
  EXPECT_EQ(result->metadata.at("failure_messages").get(),
            Json::array({"Quorvel 拒绝了图片参数，请检查后重试"}));
  // A refusal leaves no charge open, so the credits above are a final figure and no settlement
  // state is written.
  EXPECT_EQ(result->metadata.count("settlement_status"), 0u);
  EXPECT_EQ(result->usage.total_tokens, 8);
  EXPECT_TRUE(f.gateway.polls.empty());

  // Without any image the first failure is the error itself.
  f.gateway.post = [](int, const std::string&, const std::string&) {
    return ImageGateway::Reply{402, "{}"};
  };
  Result<gen::Response> none = f.Provider().Generate(Context::Background(), f.Request(kThree));
  ASSERT_FALSE(none.ok());
  // The 402 is recognised by its status alone, since the body is an empty object.
  EXPECT_EQ(gen::FailureFromError(none.error()).first.code, "insufficient_quota");
}

// A 502 leaves it open whether the image was made and charged. The key is polled once, the 404
// ends recovery, and the request counts as unconfirmed while the first image is kept.
TEST(QuorvelImages, AnOpenOutcomeIsRecoveredNeverResentAndReportedAsPending) {
  ImageFixture f;
  f.gateway.post = [](int call, const std::string&, const std::string& id) {
    if (call == 1) return ImageGateway::Reply{502, "{}"};
    return ImageGateway::Reply{200, ImageAnswer(id, 2).dump()};
  };
  // The result of the lost answer is no longer there.
  f.gateway.poll = [](int, const std::string&, const std::string&) {
    return ImageGateway::Reply{404, "{}"};
  };
  Result<gen::Response> result = f.Provider().Generate(Context::Background(), f.Request(kThree));
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(f.gateway.posts.size(), 2u);
  EXPECT_EQ(f.gateway.polls.size(), 1u);
  ASSERT_EQ(result->assets.size(), 1u);
  EXPECT_EQ(Meta(*result, "unconfirmed_image_count"), 1);
  EXPECT_EQ(result->metadata.at("settlement_status").get(), "pending");
  // With one charge open the total is unknown, so the 2 credits of the first image appear as
  // confirmed and the plain "credits" entry is left out.
  EXPECT_EQ(Meta(*result, "confirmed_credits"), 2);
  EXPECT_EQ(result->metadata.count("credits"), 0u);
  // One unconfirmed request and one that was not sent; the unconfirmed one is counted in both
  // figures.
  EXPECT_EQ(Meta(*result, "failed_image_count"), 2);
  EXPECT_EQ(result->metadata.at("failure_messages").get(), Json::array({kImagesPendingMessage}));

  // One image whose answer was lost: the unknown outcome is the error, never a success.
  f.gateway.posts.clear();
  f.gateway.polls.clear();
  f.gateway.post = [](int, const std::string&, const std::string&) {
    // The body stops inside the id string. A 200 that cannot be parsed is as open as a 502, so the
    // provider polls the key here too.
    return ImageGateway::Reply{200, R"({"id": "cut sh)"};
  };
  Result<gen::Response> single = f.Provider().Generate(
      Context::Background(), f.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"n", 1}}));
  ASSERT_FALSE(single.ok());
  // With no image to keep, the recovery's own message reaches the caller, not the general pending
  // text used in the partial result above.
  EXPECT_EQ(single.error().Message(), "Quorvel 原结果不可回取或已过期，请核对原请求；未重新生成");
  EXPECT_EQ(f.gateway.posts.size(), 1u);
  EXPECT_EQ(f.gateway.polls.size(), 1u);
}

// A run waiting for the gateway's record tells its host how to read it again; another
// process given that id only polls the record, and gets the image without sending the
// request again. Anything else is no id of a run.
TEST(QuorvelImages, AWaitingRunCanBeTakenUpByItsResumeIDWithoutASecondRequest) {
  ImageFixture f;
  f.gateway.post = [](int, const std::string& key, const std::string& id) {
    return ImageGateway::Reply{202, PendingReceipt(id, key).dump()};
  };
  f.gateway.poll = [](int, const std::string&, const std::string&) {
    return ImageGateway::Reply{404, "{}"};
  };
  std::vector<std::string> reported;
  // The sink collects the ids handed to the host; returning an empty Error tells the provider that
  // the id was stored and the run may go on.
  const Context ctx =
      gen::WithResumeSink(Context::Background(), [&](const Context&, const std::string& id) {
        reported.push_back(id);
        return Error();
      });
  Result<gen::Response> first =
      f.Provider().Generate(ctx, f.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}}));
  ASSERT_FALSE(first.ok()) << "the record was gone for this run";
  ASSERT_EQ(reported.size(), 1u);
  ASSERT_EQ(f.gateway.posts.size(), 1u);
  const std::string key = f.gateway.posts[0].key;

  // From now on the gateway has the record, as if the image had been finished after the first run
  // gave up.
  f.gateway.poll = [](int, const std::string&, const std::string& id) {
    return ImageGateway::Reply{200, ImageAnswer(id, 1).dump()};
  };
  // A new provider and a plain context: the reported id is all that is carried over from the first
  // run.
  Result<gen::Response> taken_up = f.Provider().Get(Context::Background(), reported[0]);
  ASSERT_TRUE(taken_up.ok()) << taken_up.error().Message();
  EXPECT_EQ(taken_up->assets.size(), 1u);
  // The operation id is derived from the key, so this match shows that the original request's key
  // was taken from the reported id.
  EXPECT_EQ(taken_up->id, GatewayOperationID("subject-1", key));
  EXPECT_EQ(f.gateway.posts.size(), 1u) << "never sent again";

  // Text that is not JSON, an object with a key of the wrong form and no count, and an object with
  // the real key but "v" of 2. The last shows that a usable key is not enough.
  for (const std::string& bad : {std::string("imgreq_1"), std::string(R"({"v":1,"key":"x"})"),
                                 std::string(R"({"v":2,"key":")") + key + R"(","count":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.Provider().Get(Context::Background(), bad).ok());
  }
  EXPECT_EQ(f.gateway.posts.size(), 1u);
}

TEST(QuorvelImages, RecoveryPollsTheResultAtItsInterval) {
  struct Case {
    std::string name;
    ImageGateway::Script poll;
    std::string want_error;  // empty: the image comes back
    size_t want_polls;
  };
  const std::vector<Case> cases = {
      {"503 then 200",
       [](int call, const std::string&, const std::string& id) {
         // A 503 during polling is temporary: the provider waits one interval and asks again,
         // which makes two polls.
         if (call == 0) return ImageGateway::Reply{503, "{}"};
         return ImageGateway::Reply{200, ImageAnswer(id, 1).dump()};
       },
       "", 2},
      {"404 ends at once",
       [](int, const std::string&, const std::string&) {
         return ImageGateway::Reply{404, "{}"};
       },
       "Quorvel 原结果不可回取或已过期，请核对原请求；未重新生成", 1},
      {"the gateway does not know whether it started",
       [](int, const std::string& key, const std::string& id) {
         // The post was answered "accepted", but the poll reports that the submission itself is in
         // doubt, and that stops the polling before the window ends.
         return ImageGateway::Reply{202, PendingReceipt(id, key, "unknown").dump()};
       },
       "Quorvel 图片请求的结果和费用仍待确认，请核对原请求；未重新生成", 1},
      {"a receipt of another operation",
       [](int, const std::string& key, const std::string&) {
         // The key in the polling address is right and only the id is foreign, so the id check
         // alone has to refuse this receipt.
         return ImageGateway::Reply{202, PendingReceipt("imggen_other", key).dump()};
       },
       "Quorvel 返回了不匹配的图片操作", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFixture f;
    // Each case starts from the same accepted receipt, so the outcome depends on the poll script
    // alone.
    f.gateway.post = [](int, const std::string& key, const std::string& id) {
      return ImageGateway::Reply{202, PendingReceipt(id, key).dump()};
    };
    f.gateway.poll = c.poll;
    Result<gen::Response> result = f.Provider().Generate(
        Context::Background(), f.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}}));
    EXPECT_EQ(f.gateway.posts.size(), 1u);
    EXPECT_EQ(f.gateway.polls.size(), c.want_polls);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_EQ(result->assets.size(), 1u);
      // Reads the second poll, so a new row that expects an image needs at least two polls.
      EXPECT_GE(f.gateway.polls[1] - f.gateway.polls[0], 150ms);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), c.want_error);
    }
  }
}

TEST(QuorvelImages, RecoveryStopsWithTheWindowOrTheGeneration) {
  ImageFixture f;
  f.config.recovery_window = 1s;
  f.config.recovery_interval = 200ms;
  f.gateway.post = [](int, const std::string& key, const std::string& id) {
    return ImageGateway::Reply{202, PendingReceipt(id, key).dump()};
  };
  // Post and poll share one script: each poll repeats the accepted receipt and gives no reason to
  // stop.
  f.gateway.poll = f.gateway.post;
  const std::string stopped = "Quorvel 图片结果回取已停止；请核对原请求，未重新生成";
  const auto start = std::chrono::steady_clock::now();
  Result<gen::Response> result = f.Provider().Generate(
      Context::Background(), f.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), stopped);
  EXPECT_GE(took, 1s);
  // The gateway answers "pending" for ever: only the window ends the polling.
  EXPECT_LT(took, 30s);
  // One poll at once and more an interval apart, as many as the window holds and no more:
  // a starved machine may be too slow for all five, so only the second is required.
  ASSERT_GE(f.gateway.polls.size(), 2u);
  // With a 200 ms interval polls fall at 0, 200, 400, 600 and 800 ms, which is five; a sixth may
  // land on the edge at 1000 ms.
  EXPECT_LE(f.gateway.polls.size(), 6u);
  for (size_t i = 1; i < f.gateway.polls.size(); ++i) {
    // 10 ms below the interval, because a poll that arrives late makes the gap to a punctual next
    // one look shorter.
    EXPECT_GE(f.gateway.polls[i] - f.gateway.polls[i - 1], 190ms);
  }
  EXPECT_EQ(f.gateway.posts.size(), 1u);

  // A cancelled generation ends the polling at once, with the same words: a window of ten
  // minutes leaves the generation's end as the only way out within the bound.
  f.config.recovery_window = 10min;
  // The 500 ms timeout is what ends this run; cancel is called after Generate has returned.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  const auto cancelled_start = std::chrono::steady_clock::now();
  Result<gen::Response> cancelled =
      f.Provider().Generate(ctx, f.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}}));
  cancel();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_start, 30s);
}

TEST(QuorvelImages, AnswersAreCheckedWhole) {
  const std::string id = "imggen_0123";
  // Starts from a valid answer and applies one change, so a refused row can be traced to that
  // change.
  auto answer = [&](const std::function<void(Json&)>& change) {
    Json a = ImageAnswer(id, 2);
    change(a);
    return a.dump();
  };
  const std::string jpeg64 = EncodeBase64(JPEGBytes());
  struct Case {
    std::string name;
    std::string body;
    std::string want_error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no model", answer([](Json& a) { a.erase("model"); }), ""},
      {"keys in another case", answer([](Json& a) {
         // Member names are matched without regard to case, so "ID" serves as the id.
         a["ID"] = a["id"];
         a.erase("id");
       }),
       ""},
      {"another model", answer([](Json& a) { a["model"] = "image-2"; }),
       "Quorvel 返回了无效或不匹配的图片结果"},
      {"another operation", answer([](Json& a) { a["id"] = "imggen_9"; }),
       "Quorvel 返回了无效或不匹配的图片结果"},
      {"png declared, jpeg bytes", answer([&](Json& a) { a["data"][0]["b64_json"] = jpeg64; }),
       "Quorvel 图片字节与类型不符"},
      {"jpg data URI is jpeg", answer([&](Json& a) {
         a["data"][0] = {{"url", "data:image/jpg;base64," + jpeg64}};
       }),
       ""},
      {"data URI of another type", answer([&](Json& a) {
         // The same bytes pass in the row above, so it is the declared type that is refused.
         a["data"][0] = {{"url", "data:image/bmp;base64," + jpeg64}};
       }),
       "Quorvel 图片 data URI 类型无效"},
      {"url and base64", answer([](Json& a) { a["data"][0]["url"] = "https://cdn.test/a.png"; }),
       "Quorvel 图片结果存在冲突"},
      {"ten images", ImageAnswer(id, 2, 10).dump(), ""},
      {"eleven images", ImageAnswer(id, 2, 11).dump(), "Quorvel 未返回有效图片"},
      {"no image", answer([](Json& a) { a["data"] = Json::array(); }), "Quorvel 未返回有效图片"},
      {"url of 8192 bytes", answer([](Json& a) {
         // The prefix is 17 characters long, so 8175 letters bring the address to exactly 8192
         // bytes, the longest one accepted.
         a["data"][0] = {{"url", "https://cdn.test/" + std::string(8192 - 17, 'a')}};
       }),
       ""},
      {"url of 8193 bytes", answer([](Json& a) {
         a["data"][0] = {{"url", "https://cdn.test/" + std::string(8193 - 17, 'a')}};
       }),
       "Quorvel 图片地址无效"},
      {"url with credentials", answer([](Json& a) {
         // The address is otherwise well formed; a user name and password in it are enough to
         // refuse it.
         a["data"][0] = {{"url", "https://u:p@cdn.test/a.png"}};
       }),
       "Quorvel 图片地址无效"},
      {"negative credits", answer([](Json& a) { a["usage"]["credits"] = -1; }),
       "Quorvel 返回了无效用量"},
      {"error null", answer([](Json& a) { a["error"] = nullptr; }), ""},
      {"error empty object", answer([](Json& a) { a["error"] = Json::object(); }),
       "Quorvel 返回了无效的图片结果状态"},
      {"unknown status", answer([](Json& a) { a["status"] = "running"; }),
       "Quorvel 返回了无效的图片结果状态"},
      {"expired",
       Json{{"id", id},
            {"status", "failed"},
            {"error", {{"status", 410}, {"code", "image_result_expired"}}}}
           .dump(),
       "Quorvel 图片结果已过期，请核对原请求；未重新生成"},
      {"upstream refused",
       Json{{"id", id},
            {"status", "failed"},
            {"error", {{"status", 451}, {"code", "image_upstream_rejected"}}}}
           .dump(),
       "图片渠道未返回图片，请核对原请求；未自动重新生成"},
      {"idempotency conflict",
       Json{{"id", id},
            {"status", "failed"},
            {"error", {{"status", 409}, {"code", "IDEMPOTENCY_CONFLICT"}}}}
           .dump(),
       "Quorvel 幂等请求冲突，请保留原记录并核对"},
      {"failure status outside 400 to 599",
       Json{{"id", id}, {"status", "failed"}, {"error", {{"status", 200}, {"code", "x"}}}}.dump(),
       "Quorvel 返回了无效的图片失败回执"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One image is expected in every row, yet the row with ten passes: without a batch receipt the
    // number is held to kMaxImagesPerAnswer and not to the expected count.
    Result<gen::Response> result = ImagesResult(c.body, "image-1", id, 1);
    if (c.want_error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Message();
      EXPECT_FALSE(result->assets.empty());
    } else {
      ASSERT_FALSE(result.ok());
      std::string message = result.error().Message();
      // A failure receipt comes back as an HTTPError, and the wanted text is its message field, so
      // that field is compared when there is one.
      if (const gen::HTTPError* http = As<gen::HTTPError>(result.error())) message = http->message;
      EXPECT_EQ(message, c.want_error);
    }
  }
  // Rows are picked by position, here and for cases[20] below; a row inserted before either of
  // them shifts the index.
  Result<gen::Response> jpg = ImagesResult(cases[5].body, "image-1", id, 1);
  ASSERT_TRUE(jpg.ok());
  EXPECT_EQ(jpg->assets[0].mime_type, "image/jpeg");
  // The data URI is taken apart into type and bytes and is not passed on as an address.
  EXPECT_TRUE(jpg->assets[0].url.empty());
  EXPECT_EQ(
      gen::FailureFromError(ImagesResult(cases[20].body, "image-1", id, 1).error()).first.code,
      "idempotency_conflict");
}

// The requested count follows the items, while the output count is fixed at 1 and so fits an
// answer with one image. The completed count is the caller's to give and has to suit the items.
Json Batch(std::vector<Json> items, const std::string& settlement, int completed) {
  return {{"requested_count", static_cast<int>(items.size())},
          {"completed_count", completed},
          {"output_count", 1},
          {"settlement_status", settlement},
          {"items", items}};
}

TEST(QuorvelImages, BatchReceiptsMustAccountForEveryImageAndCredit) {
  // Puts the receipt into an answer that holds a single image, with credits as the answer's own
  // total for the receipt to be checked against.
  auto apply = [](Json batch, double credits, int expected) {
    Result<gen::Response> result = ImagesResult(
        [&] {
          Json a = ImageAnswer("imggen_1", credits);
          a["batch"] = std::move(batch);
          return a.dump();
        }(),
        "image-1", "imggen_1", expected);
    return result;
  };
  // A completed item that costs 2 credits and points at image 0, the only one in the answer.
  const Json done = {{"index", 0},
                     {"request_id", "r0"},
                     {"status", "completed"},
                     {"credits", 2},
                     {"data_indices", {0}}};
  const std::string invalid = "Quorvel 返回了无效的图片批量回执";

  // The item says 2 and the answer 2.0000005: a rounding difference of that size is accepted,
  // while the 0.01 tried below is refused.
  Result<gen::Response> settled = apply(Batch({done}, "settled", 1), 2.0000005, 1);
  ASSERT_TRUE(settled.ok()) << settled.error().Message();
  // The item's request id takes the place of the operation id that an image without a receipt
  // carries.
  EXPECT_EQ(settled->assets[0].metadata.at("request_id").get(), "r0");
  EXPECT_EQ(settled->metadata.at("settlement_status").get(), "settled");
  EXPECT_EQ(settled->metadata.count("partial_success"), 0u);
  EXPECT_EQ(apply(Batch({done}, "settled", 1), 2.01, 1).error().Message(), invalid);
  // The receipt agrees with itself but covers one item where two were requested.
  EXPECT_EQ(apply(Batch({done}, "settled", 1), 2, 2).error().Message(), invalid);

  const Json failed = {{"index", 0}, {"request_id", "r0"}, {"status", "failed"}};
  // Counts and credits still add up (two requested, one completed, 2 credits), which leaves the
  // order of the items as the ground for refusal.
  Json late = done;
  late["index"] = 1;
  late["request_id"] = "r1";
  EXPECT_EQ(apply(Batch({failed, late}, "settled", 1), 2, 2).error().Message(), invalid)
      << "a completed item after a failed one";

  // One image arrived, the second item is still open: its charge is pending.
  const Json unknown = {{"index", 1}, {"request_id", "r1"}, {"status", "unknown"}};
  Result<gen::Response> pending = apply(Batch({done, unknown}, "pending", 1), 2, 2);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(pending->metadata.count("credits"), 0u);
  EXPECT_EQ(Meta(*pending, "confirmed_credits"), 2);
  EXPECT_EQ(Meta(*pending, "unconfirmed_image_count"), 1);
  // Two requested less one received; the open item is counted here as well as among the
  // unconfirmed.
  EXPECT_EQ(Meta(*pending, "failed_image_count"), 1);
  EXPECT_EQ(apply(Batch({done, unknown}, "settled", 1), 2, 2).error().Message(), invalid)
      << "an open item needs a pending settlement";

  // In a sequence a pending answer stops the remaining requests.
  ImageFixture f;
  f.gateway.post = [&](int, const std::string&, const std::string& id) {
    Json a = ImageAnswer(id, 2);
    // The image is there, as the data index shows, but whether it was charged is unknown, so no
    // item counts as completed.
    Json open_item = {
        {"index", 0}, {"request_id", "r0"}, {"status", "unknown"}, {"data_indices", {0}}};
    a["batch"] = Batch({open_item}, "pending", 0);
    // With no completed item the receipt confirms no credits, and the answer's total has to agree
    // with that.
    a["usage"]["credits"] = 0;
    return ImageGateway::Reply{200, a.dump()};
  };
  Result<gen::Response> stopped = f.Provider().Generate(Context::Background(), f.Request(kThree));
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_EQ(f.gateway.posts.size(), 1u);
  EXPECT_EQ(stopped->assets.size(), 1u);
  EXPECT_EQ(stopped->metadata.at("settlement_status").get(), "pending");
  // The receipt stays in the metadata, so the open items can still be looked up by their request
  // ids.
  EXPECT_EQ(stopped->metadata.at("unconfirmed_batch").get()["items"][0]["status"], "unknown");
  // All three count although an image arrived: its item is open and not completed, and the other
  // two requests were not sent.
  EXPECT_EQ(Meta(*stopped, "failed_image_count"), 3);
  EXPECT_EQ(stopped->metadata.count("credits"), 0u);
}

// A web generation operation: its image keys derive from the operation and the slot.
class WebOperation : public CredentialSource {
 public:
  Result<Credential> Current(const Context&) override {
    // The operation id makes the keys derived instead of random, so a repeated run produces the
    // same ones.
    return Credential{.access_token = "t", .subject_id = "subject-1", .operation_id = "exec-7"};
  }
  Result<Credential> RefreshRejected(const Context& ctx, std::string_view) override {
    return Current(ctx);
  }
};

TEST(QuorvelImages, AWebOperationSendsTheSameKeyForTheSameSlot) {
  ImageFixture f(CountFreeImageModel(), std::make_shared<WebOperation>());
  const Json two = {{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"n", 2}};
  ASSERT_TRUE(f.Provider().Generate(Context::Background(), f.Request(two)).ok());
  ASSERT_TRUE(f.Provider().Generate(Context::Background(), f.Request(two)).ok());
  // Two runs of two images: slot 0 is at positions 0 and 2, slot 1 at 1 and 3.
  ASSERT_EQ(f.gateway.posts.size(), 4u);
  // The hashed text is the operation id, a zero byte and the slot number, 6 + 1 + 1 = 8 bytes. The
  // literal is split because "\0" directly followed by "1" would be read as a single octal escape.
  const std::string slot1 = "webimg_" + crypto::Sha256Hex(std::string("exec-7\0"
                                                                      "1",
                                                                      8));
  EXPECT_EQ(f.gateway.posts[1].key, slot1);
  EXPECT_EQ(f.gateway.posts[3].key, slot1);
  EXPECT_EQ(f.gateway.posts[0].key, f.gateway.posts[2].key);
  EXPECT_NE(f.gateway.posts[0].key, slot1);
}

TEST(QuorvelImages, TheRequestBodyFollowsTheRouteAndItsReferences) {
  // A chat-image route of this model never sends a resolution.
  Json chat = testing::ImageModel("gemini-2.5-flash-image", "chat-image");
  chat["image"].erase("countOptions");
  ImageFixture f(chat);
  f.gateway.post = [](int, const std::string&, const std::string& id) {
    Json a = ImageAnswer(id, 1);
    // The answer has to name the model that was asked for; the "image-1" of ImageAnswer would be
    // refused as a mismatch.
    a["model"] = "gemini-2.5-flash-image";
    return ImageGateway::Reply{200, a.dump()};
  };
  ASSERT_TRUE(f.Provider()
                  .Generate(Context::Background(),
                            f.Request({{"aspectRatio", "16:9"}, {"resolution", "1K"}}))
                  .ok());
  ASSERT_EQ(f.gateway.posts.size(), 1u);
  EXPECT_EQ(f.gateway.posts[0].body["aspect_ratio"], "16:9");
  EXPECT_FALSE(f.gateway.posts[0].body.contains("resolution"));
  // Without references the member is left out, not sent as an empty list.
  EXPECT_FALSE(f.gateway.posts[0].body.contains("input_references"));

  // References go out as data URIs the model accepts.
  ImageFixture g;
  gen::Request referenced = g.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}});
  const std::string png_uri = "data:image/png;base64," + PNG64();
  referenced.reference_urls = {png_uri};
  Result<gen::Response> sent = g.Provider().Generate(Context::Background(), referenced);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(g.gateway.posts[0].body["input_references"],
            Json::array({{{"type", "image_url"}, {"image_url", {{"url", png_uri}}}}}));

  struct Case {
    std::string reference;
    std::string want_error;
  };
  // A web address, a payload labelled webp, and a PNG with the right label whose header gives a
  // width of 0.
  const std::vector<Case> refused = {
      {"https://cdn.test/a.png", "当前 Quorvel 型号仅接受从素材库解析的图片参考"},
      {"data:image/webp;base64," + PNG64(), "Quorvel 参考图片格式或大小不符合当前模型要求"},
      {"data:image/png;base64," + EncodeBase64(PNGBytes(0, 5)), "Quorvel 参考图片内容无效"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.reference.substr(0, 40));
    EXPECT_EQ(g.Provider().ImageReference(c.reference).error().Message(), c.want_error);
  }
  // This gateway has already received one post, so the check below compares with the count at this
  // point and not with zero.
  const size_t posts = g.gateway.posts.size();
  referenced.reference_urls = {"https://cdn.test/a.png"};
  EXPECT_FALSE(g.Provider().Generate(Context::Background(), referenced).ok());
  EXPECT_EQ(g.gateway.posts.size(), posts) << "a refused reference sends nothing";
}

TEST(QuorvelImages, TheQualityChoiceNamesTheUpstreamModel) {
  Json entry = CountFreeImageModel();
  entry["image"]["defaultQuality"] = "high";
  // "high" names an upstream model of its own; "low" names none and falls back to the entry's
  // "image-1".
  entry["image"]["qualityOptions"] = {
      {{"value", "high"},
       {"model", "image-1-hd"},
       {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"referenceSizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"maxReferenceImages", 1},
       {"available", true}},
      {{"value", "low"},
       {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"referenceSizes", Json::array()},
       {"maxReferenceImages", 0},
       {"available", true}}};
  ImageFixture f(entry);
  f.gateway.post = [](int, const std::string&, const std::string& id) {
    Json a = ImageAnswer(id, 1);
    // One script serves both qualities, which go to different models; an answer without a model is
    // accepted for either.
    a.erase("model");
    return ImageGateway::Reply{200, a.dump()};
  };
  for (const std::string quality : {"high", "low"}) {
    Result<gen::Response> result = f.Provider().Generate(
        Context::Background(),
        f.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"quality", quality}}));
    ASSERT_TRUE(result.ok()) << quality << ": " << result.error().Message();
  }
  ASSERT_EQ(f.gateway.posts.size(), 2u);
  EXPECT_EQ(f.gateway.posts[0].body["model"], "image-1-hd");
  EXPECT_EQ(f.gateway.posts[0].body["quality"], "high");
  EXPECT_EQ(f.gateway.posts[1].body["model"], "image-1");
  EXPECT_EQ(f.gateway.posts[1].body["quality"], "low");

  Json fixed = CountFreeImageModel();
  // The request below gives no quality, so the value it sends can come only from this entry.
  fixed["image"]["fixedQuality"] = "medium";
  ImageFixture g(fixed);
  ASSERT_TRUE(g.Provider()
                  .Generate(Context::Background(),
                            g.Request({{"aspectRatio", "1:1"}, {"resolution", "1K"}}))
                  .ok());
  EXPECT_EQ(g.gateway.posts[0].body["quality"], "medium");
}

TEST(QuorvelImages, AStoppedGenerationSendsNoFurtherRequest) {
  ImageFixture f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The sink gets its own copy of cancel through an init capture, since a structured binding
  // cannot be captured by name before C++20. It reports success, so the cancelled context is the
  // one sign of the stop.
  const Context reporting =
      gen::WithProgressSink(ctx, [cancel = cancel](const Context&, const gen::ProgressUpdate&) {
        cancel();  // the user stops while the first image is being saved
        return Error();
      });
  Result<gen::Response> result = f.Provider().Generate(reporting, f.Request(kThree));
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(f.gateway.posts.size(), 1u);
  EXPECT_EQ(result->assets.size(), 1u);
  // Both are requests that were not sent; the image received before the stop is kept and counted
  // as successful.
  EXPECT_EQ(Meta(*result, "failed_image_count"), 2);
  EXPECT_EQ(result->metadata.at("failure_messages").get(),
            Json::array({"生成已停止，已保留收到的图片，未提交剩余请求。"}));
}

TEST(QuorvelImages, AFailedProgressReportStopsTheSequence) {
  ImageFixture f;
  int reports = 0;
  const Context ctx = gen::WithProgressSink(Context::Background(),
                                            [&](const Context&, const gen::ProgressUpdate& u) {
                                              ++reports;
                                              EXPECT_EQ(u.total, 3);
                                              // The report after the second image fails. That
                                              // image is still in the result, so two posts give
                                              // two assets, and only the third request is dropped.
                                              return reports == 2 ? Error("disk full") : Error();
                                            });
  Result<gen::Response> result = f.Provider().Generate(ctx, f.Request(kThree));
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(f.gateway.posts.size(), 2u);
  EXPECT_EQ(result->assets.size(), 2u);
  EXPECT_EQ(Meta(*result, "failed_image_count"), 1);
  EXPECT_EQ(result->metadata.at("failure_messages").get(),
            Json::array({"图片保存进度未完成，已停止后续生成；请核对已有结果后再操作。"}));
}

}  // namespace
}  // namespace pluvo::providers::quorvel
