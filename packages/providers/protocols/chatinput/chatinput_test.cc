/*
 * Checks the chat input helpers against hand-made bytes and exact error texts. The image constants
 * are the shared raw material: tests wrap them into data URIs with EncodeBase64, run those through
 * NormalizeImages under CompatiblePolicy, often with one limit tightened, and compare the
 * canonical reference or the message. Message lists are compared as marshalled JSON through Dump,
 * so field order and omitted fields count too. The GIF and media type tests also hand raw bytes
 * straight to StaticGIF and DetectMIME.
 */
#include "packages/providers/protocols/chatinput/chatinput.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/base64.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::providers::protocols::chatinput {
namespace {

// The explicit length keeps the NUL bytes, at which a plain C string would end. The 20 bytes take
// 28 characters in base64, ending in one "=", which the padding and leftover-bit cases rely on.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
const std::string kJPEG("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
// A one-pixel GIF: header, screen descriptor with a two-colour table, one image, trailer.
const std::string kStaticGIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00"
    "\x00\x00\x00\xff\xff\xff"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00"
    "\x02\x02\x44\x01\x00"
    "\x3b",
    35);

// Leaves max_decoded_bytes and max_url_units at zero, which means no limit. The data URI and URL
// limits have to be set, because zero there lets none pass.
ImagePolicy CompatiblePolicy() {
  return {.allowed_mime_types = {"image/png", "image/jpeg", "image/webp", "image/gif"},
          .max_data_uri_bytes = 20971520,
          .max_url_bytes = 8192,
          .max_total_bytes = 33554432};
}

// A marshalling failure comes back as its message, so the failing comparison shows the reason.
std::string Dump(const std::vector<Message>& messages) {
  Result<std::string> out = json::MarshalChecked(messages);
  return out.ok() ? *out : out.error().Message();
}

TEST(ChatInputMessagesTest, ImagesJoinOnlyTheLastUserMessage) {
  Result<std::vector<Message>> plain =
      Messages({{"system", "s"}, {"user", "first"}, {"assistant", "a"}, {"user", "second"}}, {});
  PLUVO_ASSERT_OK(plain);
  EXPECT_EQ(Dump(*plain),
            R"([{"role":"system","content":"s"},{"role":"user","content":"first"},)"
            R"({"role":"assistant","content":"a"},{"role":"user","content":"second"}])");

  // The leading blank of the first URL survives into the JSON: Messages does not trim or rewrite
  // references, which is the work of NormalizeImages.
  Result<std::vector<Message>> with =
      Messages({{"user", "first"}, {"user", "second"}},
               {" https://x.test/a.png", "data:image/png;base64,AA=="});
  PLUVO_ASSERT_OK(with);
  EXPECT_EQ(Dump(*with),
            R"([{"role":"user","content":"first"},{"role":"user","content":[)"
            R"({"type":"text","text":"second"},)"
            R"({"type":"image_url","image_url":{"url":" https://x.test/a.png"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]}])");

  // The empty text still makes a first part, but kOmitEmpty drops its field and leaves
  // {"type":"text"}.
  Result<std::vector<Message>> empty_text = Messages({{"user", ""}}, {"https://x.test/a"});
  PLUVO_ASSERT_OK(empty_text);
  EXPECT_EQ(Dump(*empty_text), R"([{"role":"user","content":[{"type":"text"},)"
                               R"({"type":"image_url","image_url":{"url":"https://x.test/a"}}]}])");
}

TEST(ChatInputMessagesTest, RefusesBadInput) {
  // The byte 0xff occurs in no UTF-8 sequence, and 0xc3 opens a two-byte one that stops short. A
  // blank reference and a badly encoded one share one message.
  struct Case {
    std::string name;
    std::vector<generationengine::TextMessage> messages;
    std::vector<std::string> images;
    std::string want;
  } cases[] = {
      {"invalid utf-8", {{"user", "\xff"}}, {}, "文本输入编码无效"},
      {"images without user", {{"system", "s"}}, {"https://x.test/a"}, "图片输入需要用户消息"},
      {"blank image", {{"user", "u"}}, {" \t"}, "图片引用为空或编码无效"},
      {"invalid image text", {{"user", "u"}}, {"\xc3"}, "图片引用为空或编码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Message>> got = Messages(c.messages, c.images);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ChatInputImagesTest, NormalizesDataURIsToTheCanonicalForm) {
  // Cutting 28 characters to 26 takes the "=" and the last data character, so the final group is
  // incomplete. "iVC=" has the full length, but C is 000010 and a three-character group uses 16 of
  // its 18 bits, so the leftover bits 10 are not zero. In both cases the first bytes are still
  // those of a PNG, so the refusal comes from the strict decoding.
  struct Case {
    std::string name;
    std::string ref;
    std::string want;  // the normalised reference, or the error text
    bool ok;
  } cases[] = {
      {"capital prefix", "DATA:IMAGE/PNG;BASE64," + EncodeBase64(kPNG),
       "data:image/png;base64," + EncodeBase64(kPNG), true},
      {"jpg becomes jpeg", "data:image/jpg;base64," + EncodeBase64(kJPEG),
       "data:image/jpeg;base64," + EncodeBase64(kJPEG), true},
      {"line breaks in the payload",
       "data:image/png;base64," + EncodeBase64(kPNG).substr(0, 8) + "\r\n" +
           EncodeBase64(kPNG).substr(8),
       "data:image/png;base64," + EncodeBase64(kPNG), true},
      {"png labelled jpeg", "data:image/jpeg;base64," + EncodeBase64(kPNG),
       "图片编码与实际格式不匹配", false},
      {"empty payload", "data:image/png;base64,", "图片编码与实际格式不匹配", false},
      {"missing padding", "data:image/png;base64," + EncodeBase64(kPNG).substr(0, 26),
       "图片编码与实际格式不匹配", false},
      // "AB==" and "AC==" decode alike; the second leaves non-zero bits.
      {"non-zero trailing bits",
       "data:image/png;base64," + EncodeBase64(kPNG).substr(0, 24) + "iVC=",
       "图片编码与实际格式不匹配", false},
      {"not base64", "data:image/png," + EncodeBase64(kPNG), "图片需要 base64 data URI", false},
      {"no comma", "data:image/png;base64", "图片需要 base64 data URI", false},
      {"charset stays in the type", "data:image/png;charset=utf-8;base64," + EncodeBase64(kPNG),
       "不支持此图片格式", false},
      {"svg", "data:image/svg+xml;base64,PHN2Zz4=", "不支持此图片格式", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> got = NormalizeImages({c.ref}, CompatiblePolicy());
    if (c.ok) {
      PLUVO_ASSERT_OK(got);
      EXPECT_EQ(got->at(0), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "图片 1: " + c.want);
    }
  }
}

TEST(ChatInputImagesTest, ChecksURLReferences) {
  // The extension is looked for in the last path segment, without the query and whatever its case:
  // clip.MP4?sig=1 is refused, while the dot in a.b/c belongs to a directory. A path without an
  // extension passes. The last URL has 15 + 8192 = 8207 bytes, over the limit of 8192.
  struct Case {
    std::string ref;
    std::string want;  // empty: passes unchanged (after trimming)
  } cases[] = {
      {"https://x.test/a.svg", "此引用不是受支持的图片格式"},
      {"https://x.test/clip.MP4?sig=1", "此引用不是受支持的图片格式"},
      {"https://x.test/a.heic", "此引用不是受支持的图片格式"},
      {"https://x.test/a.b/c", ""},
      {"https://x.test/render", ""},
      {"https://x.test/a.png?size=2", ""},
      {"http://127.0.0.1:9000/a.webp", ""},
      {"https://user:pw@x.test/a.png", "图片需要无内嵌凭据的 HTTP(S) 地址或 data URI"},
      {"https://x.test/a.png#frag", "图片需要无内嵌凭据的 HTTP(S) 地址或 data URI"},
      {"ftp://x.test/a.png", "图片需要无内嵌凭据的 HTTP(S) 地址或 data URI"},
      {"https:///a.png", "图片需要无内嵌凭据的 HTTP(S) 地址或 data URI"},
      {"https://x.test/" + std::string(8192, 'a'), "图片地址超过大小限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<std::vector<std::string>> got =
        NormalizeImages({"  " + c.ref + " "}, CompatiblePolicy());
    if (c.want.empty()) {
      PLUVO_ASSERT_OK(got);
      EXPECT_EQ(got->at(0), c.ref);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "图片 1: " + c.want);
    }
  }
}

TEST(ChatInputImagesTest, LimitsAndTheEarlyCheck) {
  const std::string uri = "data:image/png;base64," + EncodeBase64(kPNG);
  ImagePolicy policy = CompatiblePolicy();
  // 22 characters of prefix and 28 of payload make 50 bytes: a limit of 50 passes and 49 fails, so
  // the limit is inclusive.
  policy.max_data_uri_bytes = static_cast<int64_t>(uri.size());
  PLUVO_EXPECT_OK(NormalizeImages({uri}, policy));
  policy.max_data_uri_bytes -= 1;
  Result<std::vector<std::string>> over = NormalizeImages({uri}, policy);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "图片 1: 内联图片超过大小限制");

  policy = CompatiblePolicy();
  policy.max_decoded_bytes = static_cast<int64_t>(kPNG.size()) - 1;
  EXPECT_EQ(NormalizeImages({uri}, policy).error().Message(),
            "图片 1: 内联图片原始数据超过大小限制");

  // Units count a character above U+FFFF twice.
  policy = CompatiblePolicy();
  // 15 units up to the last slash, two for the emoji and four for ".png" make 21. Counting
  // characters would give 20 and let the URL through here.
  policy.max_url_units = 20;
  EXPECT_EQ(NormalizeImages({"https://x.test/\xf0\x9f\x98\x80.png"}, policy).error().Message(),
            "图片 1: 图片地址超过字符限制");
  policy.max_url_units = 21;
  PLUVO_EXPECT_OK(NormalizeImages({"https://x.test/\xf0\x9f\x98\x80.png"}, policy));

  // The budget counts references as given and is checked before any of them is looked at.
  policy = CompatiblePolicy();
  // 6 + 5 = 11 bytes exceed 10. The second reference is invalid UTF-8 as well, yet the budget
  // message wins and carries no image number.
  policy.max_total_bytes = 10;
  Error budget = ValidateImages({"aaaaaa", "\xff\xff\xff\xff\xff"}, policy);
  EXPECT_EQ(budget.Message(), "图片引用总量超过请求预算");

  // A scheme-less reference passes the early check only.
  PLUVO_EXPECT_OK(ValidateImages({"assets/ref-1"}, CompatiblePolicy()));
  EXPECT_EQ(NormalizeImages({"assets/ref-1"}, CompatiblePolicy()).error().Message(),
            "图片 1: 图片需要无内嵌凭据的 HTTP(S) 地址或 data URI");
  Error second = ValidateImages({"assets/ref-1", "https://x.test/a.pdf"}, CompatiblePolicy());
  EXPECT_EQ(second.Message(), "图片 2: 此引用不是受支持的图片格式");
  EXPECT_EQ(ValidateImages({" "}, CompatiblePolicy()).Message(), "图片 1: 引用为空或编码无效");
}

TEST(ChatInputImagesTest, StaticGIFRule) {
  ImagePolicy policy = CompatiblePolicy();
  policy.require_static_gif = true;
  PLUVO_EXPECT_OK(NormalizeImages({"data:image/gif;base64," + EncodeBase64(kStaticGIF)}, policy));

  const std::string no_image("GIF89a\x01\x00\x01\x00\x00\x00\x00\x3b", 14);
  std::string two_images = kStaticGIF;
  // The image takes 15 bytes from offset 19: a 10-byte descriptor, the code size, a three-byte
  // sub-block and its terminator. The copy goes in before the trailer, so both images are valid
  // and just their number is wrong.
  two_images.insert(two_images.size() - 1, kStaticGIF.substr(19, 15));
  // Cutting at 32 bytes leaves a sub-block that announces two bytes and holds one.
  struct Case {
    std::string name;
    std::string bytes;
    bool want;
  } cases[] = {
      {"one image", kStaticGIF, true},
      {"no image", no_image, false},
      {"two images", two_images, false},
      {"byte after the trailer", kStaticGIF + "x", false},
      {"cut sub-block", kStaticGIF.substr(0, 32), false},
      {"not a gif", kPNG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::StaticGIF(c.bytes), c.want);
  }
  Result<std::vector<std::string>> animated =
      NormalizeImages({"data:image/gif;base64," + EncodeBase64(two_images)}, policy);
  ASSERT_FALSE(animated.ok());
  EXPECT_EQ(animated.error().Message(), "图片 1: 仅支持有效的静态 GIF");
}

TEST(ChatInputDetectMIMETest, SniffsAndRefinesIsoBrands) {
  // Builds a file type box: size, "ftyp", major brand, four version bytes, one compatible brand.
  // The first literal is split because "\x18f" would take the f as another hex digit.
  auto box = [](std::string_view brand, std::string_view compatible) {
    std::string b(
        "\0\0\0\x18"
        "ftyp",
        8);
    b.append(brand);
    b.append(std::string("\0\0\0\0", 4));
    b.append(compatible);
    return b;
  };
  // The major brand decides between HEIC and HEIF: msf1 gives HEIF although heic is listed as
  // compatible. With mif1 the compatible brand avif rules HEIF out. The short case drops the last
  // byte of a 12-byte header, so its brand is incomplete.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"png", kPNG, "image/png"},
      {"jpeg", kJPEG, "image/jpeg"},
      {"gif", kStaticGIF, "image/gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"heic brand", box("heic", "mif1"), "image/heic"},
      {"heif brand", box("msf1", "heic"), "image/heif"},
      {"avif among mif1 brands", box("mif1", "avif"), "application/octet-stream"},
      {"short",
       std::string("\0\0\0\x0c"
                   "ftypheic",
                   11),
       "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectMIME(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace pluvo::providers::protocols::chatinput
