/*
 * Tests completions, image references and type detection against in-memory fakes. The fixture
 * registers one text route and one vision route, and each test adjusts the fakes before calling
 * the service. The fakes keep the last request they were given, so a test can check what was sent
 * as well as what came back. The catalog and the runtime hold separate recording providers, which
 * shows the path a request took: plain text without streaming ends at the catalog's, image
 * understanding at the runtime's.
 */
#include "services/server/internal/service/generation/text/completion.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/generation/text/detect_mime.h"

namespace pluvo::service::generation::text {
namespace {

// Answers with a fixed response and records the request it was given.
class RecordingProvider : public contract::Provider {
 public:
  // The response is handed back as set, whatever its status, so a test decides whether the answer
  // counts as completed.
  Result<contract::Response> Generate(const Context&, const contract::Request& request) override {
    last = request;
    return response;
  }
  Result<contract::Response> Get(const Context&, const std::string&) override { return response; }
  std::string Name() const override { return "recording"; }

  contract::Response response;
  contract::Request last;
};

// Both lookups read the same map; the vision lookup also demands supports_reference_urls. That is
// how one known id can succeed as a text route and be refused for images.
class FakeCatalog : public CatalogView {
 public:
  Result<contract::ModelRoute> TextRoute(const std::string& id) const override {
    auto it = routes.find(id);
    if (it == routes.end()) return Errorf("unknown text route %s", id);
    return it->second;
  }
  Result<contract::ModelRoute> VisionRoute(const std::string& id) const override {
    auto it = routes.find(id);
    if (it == routes.end() || !it->second.supports_reference_urls) {
      return Errorf("此模型未声明图片理解能力");
    }
    return it->second;
  }
  // Ignores the route and shares one provider, so the test can read its recorded request after the
  // call.
  Result<std::shared_ptr<contract::Provider>> NewProvider(
      const contract::ModelRoute&) const override {
    return std::shared_ptr<contract::Provider>(provider);
  }

  std::map<std::string, contract::ModelRoute> routes;
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
};

// Stands in for streaming, preflight and provider lookup. Preflight and StreamText write the same
// last field, so after a streamed image call it holds the request from StreamText.
class FakeTextRuntime : public TextRuntime {
 public:
  bool SupportsTextStream(const std::string&) const override { return streams; }
  Error StreamText(const Context&, const contract::Request& request,
                   const TextPieceSink& sink) override {
    last = request;
    // A refusal by the sink ends the stream at once and takes the place of stream_err, which is
    // returned only after every piece was accepted.
    for (const std::string& piece : pieces) PLUVO_TRY(sink(piece));
    return stream_err;
  }
  Error Preflight(const Context&, const contract::Request& request) override {
    last = request;
    return Error();
  }
  Result<std::shared_ptr<contract::Provider>> Provider(const Context&,
                                                       const std::string&) override {
    return std::shared_ptr<contract::Provider>(provider);
  }

  // Off by default, so a test goes through a provider unless it turns streaming on.
  bool streams = false;
  std::vector<std::string> pieces;
  Error stream_err;
  contract::Request last;
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
};

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contract::ModelRoute text;
    text.id = "text-route";
    text.family_id = "family";
    text.version_id = "v1";
    text.provider = "provider";
    text.model = "route-model";
    catalog_->routes["text-route"] = text;
    // Copies the text route, so both share family, version, provider and model. The limit of 2 is
    // what the three-image case runs into.
    contract::ModelRoute vision = text;
    vision.id = "vision-route";
    vision.supports_reference_urls = true;
    vision.max_reference_urls = 2;
    catalog_->routes["vision-route"] = vision;
  }
  // The service shares the fakes with the fixture, so changes made to them later still reach it.
  Service NewService() { return Service(runtime_, Error(), catalog_, std::chrono::seconds(5)); }

  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeTextRuntime> runtime_ = std::make_shared<FakeTextRuntime>();
};

// The status is "failed" on purpose: plain completion passes the text on without looking at it.
// The padded inputs show that each field is trimmed, and the unset model shows the fallback to the
// route's.
TEST_F(CompletionTest, RouteCompletionBuildsTheProviderRequestFromTheRoute) {
  catalog_->provider->response.status = "failed";
  catalog_->provider->response.text = "partial answer";
  RouteCompletionRequest request{.prompt = "  hello ",
                                 .system_instruction = " be brief ",
                                 .context = " ctx ",
                                 .route_id = " text-route "};
  request.params["temperature"] = json::Value(nlohmann::ordered_json(0.2));
  Completion done = NewService().CompleteRoute(Context::Background(), request);
  PLUVO_ASSERT_OK(done.err);
  EXPECT_EQ(done.text, "partial answer");  // whatever the response's status
  const contract::Request& sent = catalog_->provider->last;
  EXPECT_EQ(sent.kind, "text");
  EXPECT_EQ(sent.route_id, "text-route");
  EXPECT_EQ(sent.family_id, "family");
  EXPECT_EQ(sent.model, "route-model");
  EXPECT_EQ(sent.prompt, "hello");
  EXPECT_EQ(sent.system_instruction, "be brief");
  EXPECT_EQ(sent.context, "ctx");
  EXPECT_EQ(sent.params, request.params);
}

// Covers two ways a stream can end early, by its own error and by the size cap. In both the text
// gathered so far comes back with the error.
TEST_F(CompletionTest, StreamedRouteCompletionKeepsTheTextBeforeAnError) {
  runtime_->streams = true;
  runtime_->pieces = {"one ", "two"};
  runtime_->stream_err = Errorf("stream broke");
  Completion done =
      NewService().CompleteRoute(Context::Background(), {.prompt = "p", .route_id = "text-route"});
  EXPECT_EQ(done.text, "one two");
  EXPECT_EQ(done.err.Message(), "stream broke");

  runtime_->stream_err = Error();
  // The first piece fills the cap exactly and is accepted; "b" would make it one byte too many.
  // With stream_err cleared, the sink's refusal is the error that surfaces.
  runtime_->pieces = {std::string(kMaxCompletionBytes, 'a'), "b"};
  done =
      NewService().CompleteRoute(Context::Background(), {.prompt = "p", .route_id = "text-route"});
  EXPECT_EQ(done.err.Message(), "文本结果超过大小限制");
  EXPECT_EQ(done.text.size(), kMaxCompletionBytes);
}

// These calls fail before a provider or stream is reached. The blank prompt is paired with an
// unregistered route "r" to show that the prompt is checked first.
TEST_F(CompletionTest, RefusedCompletions) {
  Service service = NewService();
  EXPECT_EQ(
      service.CompleteRoute(Context::Background(), {.prompt = " ", .route_id = "r"}).err.Message(),
      "prompt is required");
  EXPECT_EQ(
      service.CompleteRoute(Context::Background(), {.prompt = "p", .route_id = " "}).err.Message(),
      "普通文本生成需要明确选择模型路由");

  auto image = [](std::string data, std::string uri) {
    return ImageInput{.data = std::move(data), .uri = std::move(uri)};
  };
  struct Case {
    const char* name;
    std::string route;
    std::vector<ImageInput> images;
    const char* error;
  } cases[] = {
      {"too many images",
       "vision-route",
       {image("", "a"), image("", "b"), image("", "c")},
       "此模型最多支持 2 张图片"},
      {"blank uri and no bytes", "vision-route", {image("", "   ")}, "图片数据或地址不能为空"},
      {"bytes and uri", "vision-route", {image("x", "https://a")}, "图片数据和地址只能提供一个"},
      {"no vision", "text-route", {image("", "a")}, "此模型未声明图片理解能力"},
      {"inline too large",
       "vision-route",
       {image(std::string(kMaxInlineImageBytes + 1, 'x'), "")},
       "内联图片总量超过客户端请求预算，请使用图片 URL"},
  };
  // Each case stops at a different check, and the trace names the case when one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = service.CompleteMultimodal(
        Context::Background(), {.prompt = "describe", .images = c.images, .route_id = c.route});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// The three images cover a padded URI, bytes without a type, and bytes with a type in need of
// trimming and lowercasing. The references must keep that order.
TEST_F(CompletionTest, MultimodalSendsImageReferencesAndNeedsACompletedAnswer) {
  // Needed because three images would exceed the fixture's limit of 2.
  catalog_->routes["vision-route"].max_reference_urls = 0;  // any number
  runtime_->provider->response.status = "completed";
  runtime_->provider->response.text = "a cat";
  std::vector<ImageInput> images = {
      {.uri = " https://example.com/a.png "},
      {.data = "\x89PNG\r\n\x1a\nrest"},
      {.data = "GIF89a", .mime_type = " IMAGE/GIF "},
  };
  Result<std::string> got =
      NewService().CompleteMultimodal(Context::Background(), {.prompt = " what is it ",
                                                              .images = images,
                                                              .route_id = "vision-route",
                                                              .model = " own-model "});
  EXPECT_THAT(got, testsupport::IsOkAndHolds("a cat"));
  const contract::Request& sent = runtime_->provider->last;
  EXPECT_EQ(sent.prompt, "what is it");
  EXPECT_EQ(sent.model, "own-model");
  ASSERT_EQ(sent.reference_urls.size(), 3u);
  EXPECT_EQ(sent.reference_urls[0], "https://example.com/a.png");
  // The signature's 8 bytes and "rest" make 12, which encode to 16 characters without padding. The
  // type was detected, since none was given.
  EXPECT_EQ(sent.reference_urls[1], "data:image/png;base64,iVBORw0KGgpyZXN0");
  EXPECT_EQ(sent.reference_urls[2], "data:image/gif;base64,R0lGODlh");
  // Streaming is off, so the runtime's last request can only come from Preflight.
  EXPECT_EQ(runtime_->last.reference_urls, sent.reference_urls) << "preflight saw the request";

  // The text "a cat" is still set, so the refusal comes from the status alone.
  runtime_->provider->response.status = "failed";
  got = NewService().CompleteMultimodal(
      Context::Background(), {.prompt = "p", .images = images, .route_id = "vision-route"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "图片理解未返回完整文本结果");
}

TEST(ImageReferencesTest, TheBudgetCoversAllReferencesOfACall) {
  // Two inline images of 12 MiB each encode to 16 MiB apiece: the second passes the
  // pre-encoding check by its size alone only while the budget lasts.
  std::string twelve(12 * 1024 * 1024, 'x');
  std::vector<ImageInput> images = {{.data = twelve, .mime_type = "image/png"},
                                    {.data = twelve, .mime_type = "image/png"}};
  // The first reference takes 16 MiB plus the 22 characters of "data:image/png;base64,", which
  // leaves less than the 16 MiB the second needs.
  Result<std::vector<std::string>> refs = ImageReferences(images);
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().Message(), "内联图片总量超过客户端请求预算，请使用图片 URL");

  // URIs skip the check made before encoding, hence the other message. The first uses the budget
  // to the last byte, so a single "u" no longer fits.
  std::vector<ImageInput> long_uris = {{.uri = std::string(kImageReferenceBudget, 'u')},
                                       {.uri = "u"}};
  refs = ImageReferences(long_uris);
  ASSERT_FALSE(refs.ok());
  EXPECT_EQ(refs.error().Message(), "图片引用总量超过客户端请求预算");
}

TEST(DetectMIMETest, SignaturesAndFtypBrands) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, which would otherwise end the string early. The
  // ftyp literals are split after the size because "f" is a hex digit and would be read as part of
  // the escape. Among them, "heic" as major brand wins over a compatible "mif1", and an unknown
  // "isom" lets a compatible "avif" decide.
  struct Case {
    std::string bytes;
    const char* type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       "image/heic"},
      {"\0\0\0\x18"
       "ftypmif1\0\0\0\0mif1heic"s,
       "image/heif"},
      {"\0\0\0\x1c"
       "ftypavif\0\0\0\0avifmif1miaf"s,
       "image/avif"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0avifmif1"s,
       "image/avif"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isomiso2"s,
       "application/octet-stream"},
      {"plain text"s, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(DetectMIME(c.bytes), c.type);
  }
}

}  // namespace
}  // namespace pluvo::service::generation::text
