/*
 * Exercises both media processors through real store clients. The OSS tests talk to an in-memory
 * HTTP fake that recomputes each request's signature, keeps uploaded objects and answers only the
 * processing instructions a test has registered; its request log then shows which instructions
 * were sent and that the asset was never fetched plainly. The local tests run hooks on files in a
 * temporary workspace and check that a cover is stored on success only and that no temporary file
 * stays behind. The generic cover serves as sample picture throughout, and is checked by itself at
 * the end.
 */
#include "services/server/internal/service/assetcatalog/media_processor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/assetstorage/local_storage.h"
#include "services/server/internal/service/assetstorage/oss_storage.h"
#include "services/server/internal/service/assetstorage/testing/recording_server.h"
#include "services/server/internal/service/imagepreview/palette.h"

namespace pluvo::service::assetcatalog {
namespace {

namespace fs = std::filesystem;
using assetstorage::testing::RecordedRequest;
using assetstorage::testing::RecordingServer;

// The store's configuration and the fake's signature check both use the key id, secret and region
// below, so the two sides agree unless a test passes another secret.
constexpr char kOSSKeyID[] = "LTAI-processor-key";
constexpr char kOSSSecret[] = "oss-processor-secret";
constexpr char kOSSRegion[] = "cn-shanghai";
// 10,485,760 bytes, the largest cover the OSS processor accepts; the tests use exactly this size
// and one byte more.
constexpr size_t kTenMiB = 10u << 20;

// The secret is a parameter so that a test can build a store whose signatures the fake will
// refuse; the fake itself always checks against kOSSSecret.
config::assetstorage::Config ProcessorStoreConfig(const std::string& endpoint,
                                                  const std::string& secret = kOSSSecret) {
  return {.backend = "oss",
          .processor = "oss",
          .endpoint = endpoint,
          .region = kOSSRegion,
          .bucket = "pluvo",
          .prefix = "assets",
          .access_key_id = kOSSKeyID,
          .secret_access_key = secret};
}

// The OSS v4 signature, computed apart from the store's signer from the request as it
// arrived.
std::string SigningEncode(std::string_view text, bool keep_slash) {
  std::string out;
  // The unsigned type matters twice: isalnum is undefined for negative values, and a sign-extended
  // byte would print as more than two hex digits. The four-byte buffer holds exactly the percent
  // sign, two digits and the terminator.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Rebuilds the whole Authorization header from the recorded request and compares it as one string,
// so a wrong key id, region, scope or signature all fail alike.
bool OSSSignatureValid(const RecordedRequest& r) {
  const std::string date_time = r.Header("x-oss-date");
  std::vector<std::string> query;
  for (const auto& [name, value] : r.params) {
    // A parameter without a value is signed as its bare name, with no equals sign. Slashes are
    // encoded here but kept in the path: "image/info" becomes "image%2Finfo".
    query.push_back(value.empty() ? SigningEncode(name, false)
                                  : SigningEncode(name, false) + "=" + SigningEncode(value, false));
  }
  // The pairs are sorted after encoding, since the signature depends on their order and the
  // recorded order need not match it.
  std::sort(query.begin(), query.end());
  // The map puts the lower-cased names in the sorted order the signature needs. Headers outside
  // the condition below, such as Host, take no part in it.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : r.headers) {
    const std::string lower = strings::ToLowerASCII(name);
    if (strings::HasPrefix(lower, "x-oss-") || lower == "content-type" || lower == "content-md5") {
      headers[lower] = std::string(strings::TrimSpace(value));
    }
  }
  std::string canonical = r.method + "\n" + SigningEncode(r.path, true) + "\n" +
                          strings::JoinStrings(query, "&") + "\n";
  for (const auto& [name, value] : headers) canonical += name + ":" + value + "\n";
  // Each header line already ends in a newline. The first newline here closes the header block,
  // the second ends an empty list of additional signed headers, and the literal takes the place of
  // a body hash, so the body is not covered by the signature.
  canonical += "\n\nUNSIGNED-PAYLOAD";
  const std::string date = date_time.substr(0, 8);
  const std::string scope = date + "/" + kOSSRegion + "/oss/aliyun_v4_request";
  const std::string to_sign =
      "OSS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + crypto::Sha256Hex(canonical);
  // The signing key is a chain: the prefixed secret keys an HMAC of the day, and each result keys
  // the next, over region, service and the closing literal. The order must be that of the scope
  // string above.
  std::string key = crypto::HmacSha256(std::string("aliyun_v4") + kOSSSecret, date);
  for (const char* part : {kOSSRegion, "oss", "aliyun_v4_request"}) {
    key = crypto::HmacSha256(key, part);
  }
  const std::string want =
      "OSS4-HMAC-SHA256 Credential=" + std::string(kOSSKeyID) + "/" + date + "/" + kOSSRegion +
      "/oss/aliyun_v4_request,Signature=" + crypto::HexEncode(crypto::HmacSha256(key, to_sign));
  return r.Header("Authorization") == want;
}

// A stand-in for the OSS image and media processing: objects in memory, signatures
// checked, and the answers of the information and cover instructions set by the test. A
// plain download of an object is counted: the processor must never need one.
class FakeOSSProcessing {
 public:
  FakeOSSProcessing()
      : server_([this](const RecordedRequest& r, httplib::Response& res) { Serve(r, res); }) {}

  std::string Endpoint() const { return server_.Endpoint(); }
  // Registers the body for one exact instruction string, replacing an earlier answer. An
  // instruction that was never registered gets a 400, so a processor that words its request
  // differently fails the test.
  void Answer(const std::string& process, std::string body) {
    std::lock_guard lock(mu_);
    answers_[process] = std::move(body);
  }
  std::optional<std::string> Object(const std::string& key) {
    std::lock_guard lock(mu_);
    // Objects are stored under the request path, which starts with the bucket name, so the bucket
    // has to be put before the key here.
    auto it = objects_.find("/pluvo/" + key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Processes() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_.Requests()) {
      auto p = r.params.find("x-oss-process");
      if (p != r.params.end()) out.push_back(p->second);
    }
    return out;
  }
  // Counts GET requests without a processing instruction, whether or not they succeeded, as the
  // log is read and not the objects.
  int PlainDownloads() {
    int n = 0;
    for (const RecordedRequest& r : server_.Requests()) {
      n += r.method == "GET" && r.params.count("x-oss-process") == 0;
    }
    return n;
  }

 private:
  void Serve(const RecordedRequest& r, httplib::Response& res) {
    // The signature comes first, so a badly signed request can neither store an object nor learn
    // whether one exists.
    if (!OSSSignatureValid(r)) {
      res.status = 403;
      res.set_content("<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml");
      return;
    }
    std::lock_guard lock(mu_);
    if (r.method == "PUT") {
      // A second PUT to the same path is a conflict and leaves the first body in place, which
      // imitates an exclusive write. A test that stores a cover twice under one key therefore
      // needs a fresh fake.
      if (objects_.count(r.path) > 0) {
        res.status = 409;
        return;
      }
      objects_[r.path] = r.body;
      return;
    }
    auto object = objects_.find(r.path);
    if (object == objects_.end()) {
      res.status = 404;
      return;
    }
    auto process = r.params.find("x-oss-process");
    if (process == r.params.end()) {
      res.set_content(object->second, "application/octet-stream");
      return;
    }
    auto answer = answers_.find(process->second);
    if (answer == answers_.end()) {
      res.status = 400;
      return;
    }
    res.set_content(answer->second, "application/octet-stream");
  }

  // Guards the two maps, which the server's handler uses while the test thread registers answers
  // or looks up objects.
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::string> answers_;
  // Declared last so that it is built after the mutex and maps its handler uses, and destroyed
  // before them.
  RecordingServer server_;
};

constexpr char kImageCoverProcess[] =
    "image/auto-orient,1/resize,m_lfit,w_640,h_640/format,jpg/quality,q_85";
constexpr char kVideoCoverProcess[] = "video/snapshot,t_0,f_jpg,w_640,m_fast";

// A JPEG grown to exactly size bytes with comment segments after its start marker.
std::string JpegOfSize(size_t size) {
  // The size must equal the generic cover's own or exceed it by at least 4 bytes, the smallest
  // segment; otherwise the unsigned arithmetic below wraps.
  Result<std::string> jpeg = GenericCover();
  EXPECT_TRUE(jpeg.ok());
  std::string padding;
  size_t missing = size - jpeg->size();
  while (missing > 0) {
    // A segment is its marker, a two-byte length and up to 65533 bytes.
    size_t body = std::min<size_t>(missing - 4, 65533);
    // A remainder of 1 to 4 bytes could not hold a useful segment, so this one gives up 5. With
    // 65540 missing, a full body of 65533 would leave 3; a body of 65528 uses 65532 and leaves 8,
    // which the next pass fills with a body of 4.
    if (missing - (body + 4) > 0 && missing - (body + 4) < 5) body -= 5;
    // The length field counts its own two bytes but not the marker, so the largest body, 65533,
    // gives 65535, the most two bytes can hold. It is written high byte first.
    const size_t length = body + 2;
    padding += "\xFF\xFE";
    padding += static_cast<char>(length >> 8);
    padding += static_cast<char>(length & 0xFF);
    padding += std::string(body, 'p');
    missing -= body + 4;
  }
  // The padding goes right after the two-byte start marker, and the rest of the picture follows
  // unchanged, so the result still decodes.
  return jpeg->substr(0, 2) + padding + jpeg->substr(2);
}

class OSSProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<assetstorage::OSSStorage>(ProcessorStoreConfig(oss_.Endpoint()));
    auto processor = NewOSSProcessor(store_);
    PLUVO_ASSERT_OK(processor);
    processor_ = *processor;
    source_ = store_->Reference("ws-1/ab/asset/source.bin");
    cover_ = store_->Reference("ws-1/ab/asset/cover-0123456789abcdef01234567.jpg");
    // The source has to exist in the fake, because a processing request for an unknown object gets
    // a 404 before its answer is looked up. The 16 passed to Put is the length of this text.
    assetstorage::StringReader body("the asset itself");
    PLUVO_ASSERT_OK(store_->Put(ctx_, source_, body, 16, "application/octet-stream"));
    cover_jpeg_ = *GenericCover();
  }

  Result<Processed> Process(const std::string& kind) {
    return processor_->Process(ctx_, {source_, kind}, cover_);
  }

  Context ctx_;
  FakeOSSProcessing oss_;
  std::shared_ptr<assetstorage::OSSStorage> store_;
  std::shared_ptr<const MediaProcessor> processor_;
  domain::AssetObject source_;
  domain::AssetObject cover_;
  std::string cover_jpeg_;
};

// Runs each kind against its registered answers and compares facts, stored cover and the exact
// sequence of instructions. Text expects no instruction at all, and audio only the information
// one.
TEST_F(OSSProcessorTest, FactsAndCoversComeFromTheServiceWithoutDownloadingTheAsset) {
  struct Case {
    std::string kind;
    std::string info_process;
    std::string info;
    std::string cover_process;
    domain::CatalogMediaInfo want;  // palette colour checked apart
    bool palette;
  } cases[] = {
      {"image",
       "image/info",
       R"({"ImageWidth":{"value":"800"},"ImageHeight":{"value":" 600 "},"Format":{"value":"png"}})",
       kImageCoverProcess,
       {.width = 800, .height = 600},
       true},
      // No container duration: the longest audio stream gives it.
      {"video",
       "video/info",
       R"({"videoWidth":1280,"VideoHeight":720,"Duration":0,)"
       R"("AudioStreams":[{"Duration":3.5},{"duration":"4.0"}]})",
       kVideoCoverProcess,
       {.width = 1280, .height = 720, .duration_seconds = 4.0},
       true},
      {"audio",
       "audio/info",
       R"({"Duration":12.5,"AudioStreams":[]})",
       "",
       {.duration_seconds = 12.5},
       false},
      {"text", "", "", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new fake for each case gives an empty request log and a free cover key; with a shared one
    // the second cover would meet the 409.
    FakeOSSProcessing oss;
    store_ = std::make_shared<assetstorage::OSSStorage>(ProcessorStoreConfig(oss.Endpoint()));
    processor_ = *NewOSSProcessor(store_);
    assetstorage::StringReader body("the asset itself");
    PLUVO_ASSERT_OK(store_->Put(ctx_, source_, body, 16, "application/octet-stream"));
    if (!c.info_process.empty()) oss.Answer(c.info_process, c.info);
    if (!c.cover_process.empty()) oss.Answer(c.cover_process, cover_jpeg_);

    Result<Processed> done = Process(c.kind);
    PLUVO_ASSERT_OK(done);
    EXPECT_EQ(done->cover, cover_);
    domain::CatalogMediaInfo facts = done->info;
    if (c.palette) {
      EXPECT_TRUE(imagepreview::ValidPaletteColor(facts.palette_color)) << facts.palette_color;
      EXPECT_EQ(facts.palette_version, imagepreview::kPaletteVersion);
    }
    // The palette is computed from the cover and was checked above, so it is cleared to let the
    // remaining facts be compared as a whole.
    facts.palette_color.clear();
    facts.palette_version = 0;
    EXPECT_EQ(facts, c.want);
    // The fake's cover answer is itself the generic cover, so this one comparison fits all four
    // kinds.
    EXPECT_EQ(oss.Object(cover_.key), cover_jpeg_) << "the service's cover or the generic one";
    std::vector<std::string> want_processes;
    if (!c.info_process.empty()) want_processes.push_back(c.info_process);
    if (!c.cover_process.empty()) want_processes.push_back(c.cover_process);
    EXPECT_EQ(oss.Processes(), want_processes);
    EXPECT_EQ(oss.PlainDownloads(), 0);
  }
}

// Each row spoils one answer and expects its particular message. The rows can share the fixture's
// fake because none of them stores a cover, which the last check of each pass confirms.
TEST_F(OSSProcessorTest, UnusableAnswersFailAndStoreNoCover) {
  struct Case {
    std::string name;
    std::string kind;
    std::string info;
    std::string cover;
    std::string error;
  } cases[] = {
      {"width not a number", "image", R"({"ImageWidth":{"value":"x"},"ImageHeight":{"value":"6"}})",
       cover_jpeg_, "missing OSS image width"},
      {"no height", "image", R"({"ImageWidth":{"value":"8"}})", cover_jpeg_,
       "missing OSS image height"},
      {"zero width", "image", R"({"ImageWidth":{"value":"0"},"ImageHeight":{"value":"6"}})",
       cover_jpeg_, "invalid OSS image dimensions"},
      {"image answer not JSON", "image", "<xml/>", cover_jpeg_, "invalid OSS image information"},
      {"no duration anywhere", "video", R"({"VideoWidth":8,"VideoHeight":6,"Duration":0})",
       cover_jpeg_, "invalid OSS media information"},
      {"media answer not an object", "audio", "[1]", "", "invalid OSS media information"},
      {"cover over ten MiB", "image", R"({"ImageWidth":{"value":"8"},"ImageHeight":{"value":"6"}})",
       JpegOfSize(kTenMiB + 1), "media processing result exceeds limit"},
      {"information over one MiB", "audio",
       R"({"Duration":1,"Pad":")" + std::string(1 << 20, 'x') + R"("})", "",
       "media processing result exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_.Answer(c.kind + "/info", c.info);
    // Registered for audio as well, where no cover instruction is sent and the answer stays
    // unused.
    oss_.Answer(c.kind == "video" ? kVideoCoverProcess : kImageCoverProcess, c.cover);
    Result<Processed> done = Process(c.kind);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().Message(), c.error);
    EXPECT_EQ(oss_.Object(cover_.key), std::nullopt);
  }
}

// The other side of the limit from the row one byte larger in the previous test; the stored size
// shows that the cover was not cut short.
TEST_F(OSSProcessorTest, ACoverOfExactlyTenMiBIsAccepted) {
  const std::string cover = JpegOfSize(kTenMiB);
  ASSERT_EQ(cover.size(), kTenMiB);
  oss_.Answer("image/info", R"({"ImageWidth":{"value":"320"},"ImageHeight":{"value":"240"}})");
  oss_.Answer(kImageCoverProcess, cover);
  PLUVO_ASSERT_OK(Process("image"));
  EXPECT_EQ(oss_.Object(cover_.key)->size(), kTenMiB);
}

TEST_F(OSSProcessorTest, RequestsAreSignedAndOnlyAnOSSStoreIsAccepted) {
  auto other = NewOSSProcessor(std::make_shared<assetstorage::Local>("/tmp"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "OSS media processing requires OSS storage");

  // The fake refuses a request signed with another secret.
  auto wrong = std::make_shared<assetstorage::OSSStorage>(
      ProcessorStoreConfig(oss_.Endpoint(), "not-the-secret"));
  oss_.Answer("audio/info", R"({"Duration":2})");
  Result<Processed> refused = (*NewOSSProcessor(wrong))->Process(ctx_, {source_, "audio"}, cover_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "asset storage read or process failed");
  // The same request through the fixture's store succeeds, so the refusal above came from the
  // secret and not from a missing object or answer.
  PLUVO_EXPECT_OK(Process("audio"));
}

// The local processor over a workspace store, with TMPDIR pointed at a directory of the
// test so that no temporary file may outlive a call.
class LocalProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/ws";
    tmp_ = dir_.path() + "/tmp";
    fs::create_directories(root_ + "/library/ab/asset");
    fs::create_directories(tmp_);
    std::ofstream(root_ + "/library/ab/asset/source.png") << "pixels";
    const char* old = getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    // The system temporary directory is looked up through TMPDIR, so a processor without a scratch
    // directory makes its cover directory in tmp_, where TearDown can see leftovers.
    setenv("TMPDIR", tmp_.c_str(), 1);
    store_ = std::make_shared<assetstorage::Local>(root_);
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left";
    // SetUp records an unset variable as an empty string, so it is removed again here and not set
    // to an empty value.
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  testsupport::TempDir dir_;
  std::string root_, tmp_, old_tmpdir_;
  std::shared_ptr<assetstorage::Local> store_;
};

TEST_F(LocalProcessorTest, TheHookCoverIsStoredAndAMissingOneFails) {
  const domain::AssetObject source{"local", "", "library/ab/asset/source.png"};
  const domain::AssetObject cover{"local", "",
                                  "library/ab/asset/cover-aaaaaaaaaaaaaaaaaaaaaaaa.jpg"};
  struct Case {
    std::string name;
    bool hook;
    bool writes_cover;
    std::string error;
  } cases[] = {
      {"no hook", false, false, "local media processor is unavailable"},
      {"hook writes no cover", true, false, "no such file"},
      {"hook writes a cover", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty in the first case, which Process rejects before it acquires the source or makes a
    // directory.
    CoverPreparation hook;
    if (c.hook) {
      hook = [&](const Context&, const std::string& path, const std::string& kind,
                 const std::string& out) -> Result<domain::CatalogMediaInfo> {
        // The hook gets the stored file's own path, so a local source is read in place and not
        // copied.
        EXPECT_EQ(path, root_ + "/library/ab/asset/source.png");
        EXPECT_EQ(kind, "image");
        EXPECT_EQ(fs::path(out).filename(), "cover.jpg");
        EXPECT_TRUE(
            strings::HasPrefix(fs::path(out).parent_path().filename().string(), "pluvo-cover-"));
        if (c.writes_cover) std::ofstream(out) << "jpeg";
        return domain::CatalogMediaInfo{.width = 3, .height = 2, .palette_color = "#010203"};
      };
    }
    LocalProcessor processor(store_, hook);
    Result<Processed> done = processor.Process(Context(), {source, "image"}, cover);
    if (!c.error.empty()) {
      ASSERT_FALSE(done.ok());
      EXPECT_NE(done.error().Message().find(c.error), std::string::npos) << done.error().Message();
      // Checked after each failure; it also keeps the key free for the last case, the only one
      // that stores a cover.
      EXPECT_FALSE(fs::exists(root_ + "/" + cover.key));
      continue;
    }
    PLUVO_ASSERT_OK(done);
    EXPECT_EQ(done->info,
              (domain::CatalogMediaInfo{.width = 3, .height = 2, .palette_color = "#010203"}));
    std::ifstream stored(root_ + "/" + cover.key);
    std::string text((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(text, "jpeg");
  }
}

// With a scratch directory the cover directory is made there (the scratch created when
// missing) and gone on return; a scratch directory that is a link is refused.
TEST_F(LocalProcessorTest, CoverDirectoriesLiveInTheScratchDirectory) {
  const domain::AssetObject source{"local", "", "library/ab/asset/source.png"};
  const std::string scratch = dir_.path() + "/ws/.quorvel-pluvo/temp/metadata-covers";
  std::string seen;
  CoverPreparation hook = [&](const Context&, const std::string&, const std::string&,
                              const std::string& out) -> Result<domain::CatalogMediaInfo> {
    // Records the cover directory while it exists, since it is gone by the time Process returns.
    seen = fs::path(out).parent_path().string();
    std::ofstream(out) << "jpeg";
    return domain::CatalogMediaInfo{.width = 1, .height = 1};
  };
  LocalProcessor processor(store_, hook, scratch);
  PLUVO_ASSERT_OK(
      processor.Process(Context(), {source, "image"},
                        {"local", "", "library/ab/asset/cover-aaaaaaaaaaaaaaaaaaaaaaaa.jpg"}));
  EXPECT_EQ(fs::path(seen).parent_path(), scratch);
  EXPECT_TRUE(strings::HasPrefix(fs::path(seen).filename().string(), kCoverScratchPrefix)) << seen;
  // The scratch directory itself stays; only the cover directory made inside it is removed.
  EXPECT_TRUE(fs::is_empty(scratch));

  const std::string elsewhere = dir_.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir_.path() + "/linked-scratch");
  // Cleared so that a value set later would prove the hook had run. The link is refused while the
  // cover directory is being made, before the hook's turn, so it stays empty and nothing appears
  // at the link's target.
  seen.clear();
  LocalProcessor linked(store_, hook, dir_.path() + "/linked-scratch");
  EXPECT_FALSE(linked
                   .Process(Context(), {source, "image"},
                            {"local", "", "library/ab/asset/cover-bbbbbbbbbbbbbbbbbbbbbbbb.jpg"})
                   .ok());
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(GenericCoverTest, IsAQuarterVGAJpegOfThePlaceholderColours) {
  Result<std::string> jpeg = GenericCover();
  PLUVO_ASSERT_OK(jpeg);
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  // Decoding the bytes goes further than the start marker checked above: it shows that the picture
  // can be read and has the promised 320 by 240 size.
  Result<imagepreview::Palette> palette = imagepreview::AnalyzePaletteBytes(*jpeg);
  PLUVO_ASSERT_OK(palette);
  EXPECT_EQ(palette->width, 320);
  EXPECT_EQ(palette->height, 240);
}

}  // namespace
}  // namespace pluvo::service::assetcatalog
