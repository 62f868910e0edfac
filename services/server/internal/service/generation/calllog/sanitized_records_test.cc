/*
 * Compares the sanitised forms with complete expected JSON, so an added, missing or renamed field
 * fails as surely as a wrong value. Inputs mix ordinary fields with ones that must not be logged,
 * and the dumped text is then searched for fragments of those. The tests share no fixtures; each
 * builds its own request or response.
 */
#include "services/server/internal/service/generation/calllog/sanitized_records.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::service::generation::calllog {
namespace {

using nlohmann::ordered_json;

// Index 3 is passed throughout, so a function that ignored its argument and wrote 0 would fail. In
// the data URI cases, 26 bytes is the 22-character prefix plus 4 of payload. In the blanks case,
// 29 is a 25-character URL with two spaces on each side.
TEST(SanitizedReferenceURLTest, DataURIsAndURLs) {
  struct Case {
    const char* name;
    std::string url;
    const char* want;
  } cases[] = {
      {"png data uri", "data:image/png;base64,AAAA",
       R"({"index":3,"bytes":26,"type":"data_uri","mime_type":"image/png",
           "value":"data:image/png;base64,<omitted>","base64_chars":4,
           "estimated_data_bytes":3})"},
      {"padded payload", "data:image/png;base64,AA==",
       R"({"index":3,"bytes":26,"type":"data_uri","mime_type":"image/png",
           "value":"data:image/png;base64,<omitted>","base64_chars":4,
           "estimated_data_bytes":1})"},
      {"blanks counted, value trimmed", "  https://example.com/a.png  ",
       R"({"index":3,"bytes":29,"type":"url","value":"https://example.com/a.png"})"},
      {"signed url without its query",
       "https://b.example.com/k.png?X-Amz-Algorithm=AWS4&X-Amz-Signature=deadbeef",
       R"({"index":3,"bytes":73,"type":"url","value":"https://b.example.com/k.png"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Objects in ordered_json compare member by member in sequence, so the order of the fields is
    // checked too.
    EXPECT_EQ(SanitizedReferenceURL(3, c.url), ordered_json::parse(c.want));
  }
}

TEST(SanitizedGenerationRequestTest, SizesInPlaceOfTextAndNoHiddenFields) {
  generationengine::Request request;
  request.kind = "image";
  request.route_id = "route-1";
  request.family_id = "fam";
  request.version_id = "v2";
  request.provider = "acme";
  request.project_id = "p1";
  // Given a recognisable value although it is never logged, as are the system instruction and
  // context below, so the search at the end has something to find.
  request.project_name = "Secret Project Name";
  request.model = "m1";
  request.prompt = "a red fox";  // 9 bytes
  request.system_instruction = "SYSTEM INSTRUCTION TEXT";
  request.context = "CONTEXT TEXT";
  // The first URL is 37 bytes with its query, and the count keeps that length even though the
  // logged value drops "?token=x".
  request.reference_urls = {"https://cdn.example.com/r.png?token=x", "data:image/png;base64,AAAA"};
  // Width 640 appears nowhere else in the request, so finding it in the output would mean that the
  // reference metadata was logged.
  request.reference_metadata = {{.kind = "image", .width = 640}};
  request.output_format = "png";
  request.response_format = "url";
  // Three outcomes for free-form values: a plain one is kept, one under a secret-looking key is
  // omitted, and a URL loses its query.
  request.params["size"] = json::Value(ordered_json("1024x1024"));
  request.params["api_key"] = json::Value(ordered_json("sk-123"));
  request.options["callback"] = json::Value(ordered_json("https://hook.example/cb?s=1"));

  ordered_json got = SanitizedGenerationRequest(request);
  // The params are expected in key order, "api_key" before "size", although they were set the
  // other way round.
  ordered_json want = ordered_json::parse(R"({
    "kind":"image","route_id":"route-1","family_id":"fam","version_id":"v2",
    "provider":"acme","model":"m1","prompt_bytes":9,"reference_count":2,
    "reference_urls":[
      {"index":0,"bytes":37,"type":"url","value":"https://cdn.example.com/r.png"},
      {"index":1,"bytes":26,"type":"data_uri","mime_type":"image/png",
       "value":"data:image/png;base64,<omitted>","base64_chars":4,"estimated_data_bytes":3}],
    "output_format":"png","response_format":"url","watermark":null,
    "params":{"api_key":"<omitted>","size":"1024x1024"},
    "options":{"callback":"https://hook.example/cb"}})");
  EXPECT_EQ(got, want);
  std::string text = got.dump();
  // Searches the whole dump, so the hidden text is caught under any key.
  for (const char* hidden : {"red fox", "SYSTEM", "CONTEXT", "Secret Project", "640"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }

  // Above, the unset watermark was expected as null; an explicit false must come out as false and
  // not be taken for unset.
  request.watermark = false;
  EXPECT_EQ(SanitizedGenerationRequest(request)["watermark"], ordered_json(false));
}

TEST(SanitizedGenerationResponseTest, CountsAssetsWithoutInlineDataOrText) {
  generationengine::Response response;
  response.id = "resp-1";
  response.status = "completed";
  response.model = "m1";
  response.text = "generated words";  // 15 bytes
  response.usage.input_tokens = 4;
  response.usage.total_tokens = 9;
  response.metadata["request_id"] = json::Value(ordered_json("req-7"));
  // Omitted because of its key, while "request_id" beside it is kept.
  response.metadata["session_token"] = json::Value(ordered_json("tok"));
  // The failure has to be created before its message can be set. Its text must not appear, since
  // the response form has no failure field.
  response.failure = generationengine::PublicError{};
  response.failure->message = "FAILURE MESSAGE";
  generationengine::Asset inline_asset;
  inline_asset.kind = "image";
  // This asset carries inline data twice, in the URL and in the base64 field. The first must
  // shrink to a placeholder and the second must vanish altogether.
  inline_asset.url = "data:image/png;base64,AAAA";
  inline_asset.base64 = "QkFTRTY0REFUQQ==";
  inline_asset.mime_type = "image/png";
  generationengine::Asset signed_asset;
  signed_asset.kind = "video";
  signed_asset.url = "https://cdn.example.com/v.mp4?Signature=abc&Expires=1";
  signed_asset.mime_type = "video/mp4";
  signed_asset.metadata["duration"] = json::Value(ordered_json(5));
  response.assets = {inline_asset, signed_asset};

  ordered_json got = SanitizedGenerationResponse(response);
  // Usage counters that were never set are expected as 0 rather than left out, and an asset
  // without metadata gives an empty object.
  ordered_json want = ordered_json::parse(R"({
    "id":"resp-1","status":"completed","model":"m1","text_bytes":15,"asset_count":2,
    "assets":[
      {"index":0,"kind":"image","url":"data:image/png;base64,<omitted:4 chars>",
       "mime_type":"image/png","metadata":{}},
      {"index":1,"kind":"video","url":"https://cdn.example.com/v.mp4",
       "mime_type":"video/mp4","metadata":{"duration":5}}],
    "usage":{"InputTokens":4,"OutputTokens":0,"TotalTokens":9,"ReasoningTokens":0,
             "CachedTokens":0},
    "metadata":{"request_id":"req-7","session_token":"<omitted>"}})");
  EXPECT_EQ(got, want);
  std::string text = got.dump();
  // "QkFTRTY0" is the start of the inline asset's base64 field, enough to detect even a truncated
  // copy.
  for (const char* hidden : {"generated words", "QkFTRTY0", "FAILURE"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace pluvo::service::generation::calllog
