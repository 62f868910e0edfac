#include "packages/runtime/engines/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "packages/base/crypto.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::engines {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::IsOkAndHolds;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a shell line for building fixtures; the tests only start after it succeeded.
void Shell(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

std::string Drain(Subprocess& child) {
  std::string out;
  while (true) {
    Result<std::optional<std::string>> line = child.ReadLine(1 << 16);
    if (!line.ok() || !*line) return out;
    out += **line;
  }
}

// A real HTTPS server on loopback with a self-signed certificate, serving the files of its
// directory without a declared length.
class HttpsServer {
 public:
  std::string Start() {
    const std::string cert = dir_.Join("cert.pem");
    const std::string key = dir_.Join("key.pem");
    Result<std::unique_ptr<Subprocess>> openssl = Subprocess::Start(
        Context::Background(),
        {.path = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                  "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
         .env = {"PATH=/usr/bin:/bin"}});
    if (!openssl.ok()) return openssl.error().Message();
    Drain(**openssl);
    int status = (*openssl)->Close();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "openssl failed";
    fs::create_directories(dir_.Join("www"));
    Result<std::unique_ptr<Subprocess>> server = Subprocess::Start(
        Context::Background(), {.path = "/usr/bin/python3",
                                .args = {std::string(PLUVO_ENGINES_TESTDATA) + "/https_server.py",
                                         dir_.Join("www"), dir_.Join("requests.log"), cert, key},
                                .env = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"}});
    if (!server.ok()) return server.error().Message();
    server_ = std::move(server).value();
    Result<std::optional<std::string>> port = server_->ReadLine(64);
    if (!port.ok() || !*port) return "server did not start";
    base_ = "https://127.0.0.1:" + **port;
    return "";
  }
  const std::string& base() const { return base_; }
  void Put(const std::string& path, const std::string& content) const {
    WriteText(dir_.Join("www" + path), content);
  }
  std::string Requests() const { return ReadText(dir_.Join("requests.log")); }
  // Lets one request to /hold/... through.
  void Release() { WriteText(dir_.Join("www/open-" + std::to_string(tokens_++)), ""); }
  std::vector<std::string> Events() const {
    return Lines(ReadText(dir_.Join("requests.log.events")));
  }
  void ClearRequests() const {
    std::ofstream(dir_.Join("requests.log"), std::ios::trunc);
    std::ofstream(dir_.Join("requests.log.events"), std::ios::trunc);
  }
  std::string Certificate() const { return dir_.Join("cert.pem"); }

 private:
  testsupport::TempDir dir_;
  std::string base_;
  int tokens_ = 0;
  std::unique_ptr<Subprocess> server_;
};

const std::string kPlatform = std::string(kHostOS) + "/" + std::string(kHostArch);

// A stand-in engine whose one asset for this platform is content at <base>/release/v1/<file>.
Engine StandIn(const std::string& base, const std::string& content, const std::string& format,
               const std::string& member = "", std::string file = "standin-asset") {
  Engine engine{.name = "standin", .version = "1.0.0", .release_base_url = base + "/release"};
  engine.assets[kPlatform] = Asset{.url = base + "/release/v1/" + file,
                                   .sha256 = crypto::Sha256Hex(content),
                                   .size = static_cast<int64_t>(content.size()),
                                   .format = format,
                                   .member = member};
  return engine;
}

class EngineManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HttpsServer;
    start_error_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    server_->ClearRequests();
  }

  Manager NewManager(std::string bundle_dir = "") {
    return Manager(
        {.root = root_.path(),
         .bundle_dir = std::move(bundle_dir),
         .client = std::make_shared<httpclient::Client>(httpclient::ClientOptions{
             .transport = httpclient::CurlTransportTrustingForTesting(server_->Certificate())})});
  }
  std::string PlatformDir() const { return root_.Join("engines/standin/1.0.0/" + kPlatform); }
  std::vector<std::string> PlatformDirEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(PlatformDir(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static HttpsServer* server_;
  static std::string start_error_;
  testsupport::TempDir root_;
};

HttpsServer* EngineManagerTest::server_ = nullptr;
std::string EngineManagerTest::start_error_;

TEST_F(EngineManagerTest, DownloadFailuresNameTheirCauseAndLeaveNothingBehind) {
  const std::string good = "#!/bin/sh\necho standin\n";
  const std::string base = server_->base();
  server_->Put("/wrong/v1/standin-asset", std::string(good.size(), 'x'));
  server_->Put("/long/v1/standin-asset", good + "!");
  server_->Put("/short/v1/standin-asset", good.substr(1));
  server_->Put("/release/v1/standin-asset", good);
  struct Case {
    const char* name;
    std::vector<std::string> mirrors;
    bool fallback;
    const char* error;  // substring; empty: success
    const char* requests;
  };
  const std::string http = "http://127.0.0.1:1/mirror";
  const std::string creds = "https://user:secret@127.0.0.1:1/mirror";
  const Case cases[] = {
      {"plain http",
       {http},
       false,
       "engine asset must use an HTTPS URL without embedded credentials",
       ""},
      {"credentials in the mirror",
       {creds},
       false,
       "engine asset must use an HTTPS URL without embedded credentials",
       ""},
      // A wrong digest stops at once: the release location after it is never asked.
      {"wrong digest",
       {base + "/wrong"},
       true,
       "engine checksum mismatch",
       "/wrong/v1/standin-asset\n"},
      {"one byte too long",
       {base + "/long"},
       false,
       "asset size is 24, expected 23",
       "/long/v1/standin-asset\n"},
      {"404 then a short body then the release",
       {base + "/missing", base + "/short"},
       true,
       "",
       "/missing/v1/standin-asset\n/short/v1/standin-asset\n/release/v1/standin-asset\n"},
      {"redirected mirror",
       {base + "/redirect/release"},
       false,
       "",
       "/redirect/release/v1/standin-asset\n/release/v1/standin-asset\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    fs::remove_all(root_.Join("engines"));
    Manager manager = NewManager();
    std::string out;
    Result<std::string> path = manager.ResolveWithBaseURLsAndOutputPolicy(
        Context::Background(), StandIn(base, good, "raw"), "", c.mirrors, c.fallback,
        [&](std::string_view line) { out += line; });
    EXPECT_EQ(server_->Requests(), c.requests);
    if (std::string(c.error).empty()) {
      PLUVO_ASSERT_OK(path);
      EXPECT_EQ(ReadText(*path), good);
      const std::string attempts = std::to_string(c.mirrors.size() + (c.fallback ? 1 : 0));
      EXPECT_THAT(out, HasSubstr("正在尝试下载地址 " + attempts + "/" + attempts + "\n"));
      EXPECT_THAT(PlatformDirEntries(), ::testing::ElementsAre("receipt.json", "standin"));
      continue;
    }
    ASSERT_FALSE(path.ok());
    EXPECT_THAT(path.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(path.error().Message(), HasSubstr("download standin 1.0.0: "));
    EXPECT_EQ(Is(path.error(), ErrChecksumMismatch()), std::string(c.name) == "wrong digest");
    EXPECT_THAT(PlatformDirEntries(), ::testing::IsEmpty());
  }
}

TEST_F(EngineManagerTest, InstallsEachFormatWithAReceiptAndReusesIt) {
  const std::string binary = "#!/bin/sh\necho installed\n";
  testsupport::TempDir work;
  WriteText(work.Join("tree/pkg/bin/standin"), binary);
  Shell("tar -C " + work.Join("tree") + " -czf " + work.Join("a.tar.gz") + " pkg");
  Shell("cd " + work.Join("tree") + " && python3 -c 'import zipfile; z=zipfile.ZipFile(\"" +
        work.Join("a.zip") + "\", \"w\"); z.write(\"pkg/bin/standin\"); z.close()'");
  struct Case {
    const char* format;
    std::string content;
    const char* member;
    const char* error;
  };
  const Case cases[] = {
      {"raw", binary, "", ""},
      {"tar.gz", ReadText(work.Join("a.tar.gz")), "pkg/bin/standin", ""},
      {"zip", ReadText(work.Join("a.zip")), "pkg/bin/standin", ""},
      {"tar.gz", ReadText(work.Join("a.tar.gz")), "pkg/bin/other",
       "extract standin 1.0.0: archive member \"pkg/bin/other\" not found"},
      {"tar.gz", ReadText(work.Join("a.tar.gz")), "pkg/bin/",
       "archive member \"pkg/bin/\" is not a bounded regular file"},
      {"7z", binary, "", "unsupported engine archive format \"7z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.member);
    fs::remove_all(root_.Join("engines"));
    const std::string file = std::string("asset-") + c.format;
    server_->Put("/release/v1/" + file, c.content);
    Engine engine = StandIn(server_->base(), c.content, c.format, c.member, file);
    Manager manager = NewManager();
    std::string out;
    Result<std::string> path = manager.ResolveWithBaseURLsAndOutput(
        Context::Background(), engine, "", {}, [&](std::string_view line) { out += line; });
    if (std::string(c.error).size() > 0) {
      ASSERT_FALSE(path.ok());
      EXPECT_THAT(path.error().Message(), HasSubstr(c.error));
      EXPECT_THAT(PlatformDirEntries(), ::testing::IsEmpty());
      continue;
    }
    PLUVO_ASSERT_OK(path);
    EXPECT_EQ(*path, PlatformDir() + "/standin");
    EXPECT_EQ(ReadText(*path), binary);
    struct stat st;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
    ASSERT_EQ(::stat((PlatformDir() + "/receipt.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(ReadText(PlatformDir() + "/receipt.json"),
              "{\n  \"engine\": \"standin\",\n  \"version\": \"1.0.0\",\n  \"platform\": \"" +
                  kPlatform + "\",\n  \"assetSHA256\": \"" + crypto::Sha256Hex(c.content) +
                  "\",\n  \"binarySHA256\": \"" + crypto::Sha256Hex(binary) + "\"\n}\n");
    EXPECT_THAT(out, HasSubstr("正在下载 standin 1.0.0\n"));
    EXPECT_THAT(out, HasSubstr("standin 1.0.0 安装完成\n"));

    server_->ClearRequests();
    std::string again;
    EXPECT_THAT(manager.ResolveWithBaseURLsAndOutput(Context::Background(), engine, "", {},
                                                     [&](std::string_view l) { again += l; }),
                IsOkAndHolds(*path));
    EXPECT_EQ(again, "standin 1.0.0 已就绪\n");
    EXPECT_EQ(server_->Requests(), "");
  }
}

TEST_F(EngineManagerTest, ReceiptDecidesBetweenReuseAndANewDownload) {
  const std::string binary = "#!/bin/sh\necho receipt\n";
  server_->Put("/release/v1/standin-asset", binary);
  const Engine engine = StandIn(server_->base(), binary, "raw");
  const std::string digest = crypto::Sha256Hex(binary);
  auto receipt = [&](const std::string& asset_sha, const std::string& binary_field) {
    return "{\"engine\":\"standin\",\"version\":\"1.0.0\",\"platform\":\"" + kPlatform +
           "\",\"assetSHA256\":\"" + asset_sha + "\"" + binary_field + "}";
  };
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string receipt;
    std::string executable;
    bool downloads;
  };
  const Case cases[] = {
      {"upper-case digests", receipt(upper, ",\"binarySHA256\":\"" + upper + "\""), binary, false},
      {"no binary digest", receipt(digest, ""), binary, true},
      {"executable changed", receipt(digest, ",\"binarySHA256\":\"" + digest + "\""), binary + "#",
       true},
      {"other asset digest", receipt(std::string(64, '0'), ",\"binarySHA256\":\"" + digest + "\""),
       binary, true},
      {"unreadable receipt", "{", binary, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    WriteText(PlatformDir() + "/receipt.json", c.receipt);
    WriteText(PlatformDir() + "/standin", c.executable);
    Manager manager = NewManager();
    PLUVO_ASSERT_OK(manager.Resolve(Context::Background(), engine, ""));
    EXPECT_EQ(!server_->Requests().empty(), c.downloads);
    EXPECT_EQ(ReadText(PlatformDir() + "/standin"), c.downloads ? binary : c.executable);
  }
}

TEST_F(EngineManagerTest, ConfiguredPathsBundlesAndMissingSources) {
  testsupport::TempDir bundle;
  WriteText(bundle.Join("standin"), "#!/bin/sh\n");
  Engine without_asset{.name = "standin", .version = "1.0.0"};
  Manager manager = NewManager();

  // A configured path is taken as it is, even without an asset for this platform.
  EXPECT_THAT(manager.Resolve(Context::Background(), without_asset, "/bin/sh"),
              IsOkAndHolds("/bin/sh"));
  EXPECT_THAT(manager.Resolve(Context::Background(), without_asset, "sh"),
              IsOkAndHolds(::testing::EndsWith("/sh")));
  Result<std::string> missing = manager.Resolve(Context::Background(), without_asset, "nope-x");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("configured standin binary \"nope-x\": "));

  // A shipped copy without an execute bit fails instead of falling back to a download.
  Manager bundled = NewManager(bundle.path());
  ::chmod(bundle.Join("standin").c_str(), 0644);
  Result<std::string> refused = bundled.Resolve(Context::Background(), without_asset, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "inspect bundled standin: " + bundle.Join("standin") + " is not executable");
  ::chmod(bundle.Join("standin").c_str(), 0755);
  EXPECT_THAT(bundled.Resolve(Context::Background(), without_asset, ""),
              IsOkAndHolds(bundle.Join("standin")));

  Result<std::string> unavailable = manager.Resolve(Context::Background(), without_asset, "");
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().Message(), "standin 1.0.0 is unavailable for " + kPlatform);

  // The candidates come first: no source at all fails even beside a valid copy.
  const std::string binary = "#!/bin/sh\n";
  server_->Put("/release/v1/standin-asset", binary);
  const Engine engine = StandIn(server_->base(), binary, "raw");
  PLUVO_ASSERT_OK(manager.Resolve(Context::Background(), engine, ""));
  Result<std::string> no_source =
      manager.ResolveWithBaseURLsPolicy(Context::Background(), engine, "", {}, false);
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error().Message(), "standin has no configured download source");
}

TEST_F(EngineManagerTest, ConcurrentResolutionsDownloadOnce) {
  const std::string binary = "#!/bin/sh\necho once\n";
  server_->Put("/release/v1/standin-asset", binary);
  const Engine engine = StandIn(server_->base(), binary, "raw");
  Manager manager = NewManager();
  std::vector<Result<std::string>> results(6, Result<std::string>(Error("not run")));
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] { result = manager.Resolve(Context::Background(), engine, ""); });
    }
  }
  for (const auto& result : results) EXPECT_THAT(result, IsOkAndHolds(PlatformDir() + "/standin"));
  EXPECT_EQ(server_->Requests(), "/release/v1/standin-asset\n");
}

TEST_F(EngineManagerTest, AtMostThreeDownloadsAtOnce) {
  const std::string binary = "#!/bin/sh\necho slot\n";
  server_->Put("/release/v1/standin-asset", binary);
  Manager manager = NewManager();
  std::vector<Error> errors(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // Four engines of their own, so that only the download slots keep them apart.
        Engine engine = StandIn(server_->base(), binary, "raw");
        engine.name = "standin" + std::to_string(i);
        errors[i] = manager
                        .ResolveWithBaseURLsPolicy(Context::Background(), engine, "",
                                                   {server_->base() + "/hold/release"}, false)
                        .error();
      });
    }
    auto requests = [&] { return Lines(server_->Requests()).size(); };
    EXPECT_TRUE(testsupport::Eventually([&] { return requests() == 3; }));
    // While the three are held, a fourth must not start; a correct manager never lets it, so
    // this bounded look can only miss a fault, never fail a sound run.
    EXPECT_FALSE(
        testsupport::Eventually([&] { return requests() > 3; }, std::chrono::milliseconds(300)));
    for (int i = 0; i < 4; ++i) server_->Release();
  }
  for (const Error& err : errors) PLUVO_EXPECT_OK(err);
  // The fourth download starts only after one of the first three has ended.
  std::vector<std::string> events = server_->Events();
  auto nth = [&](const std::string& prefix, int n) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].rfind(prefix, 0) == 0 && n-- == 0) return i;
    }
    return events.size();
  };
  EXPECT_LT(nth("end", 0), nth("start", 3)) << ::testing::PrintToString(events);
}

TEST(EngineReceiptText, StringFieldsOfAJSONObjectOnly) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("receipt.json");
  EXPECT_EQ(ReadReceiptText(path), std::nullopt);  // missing
  struct Case {
    const char* text;
    std::optional<std::map<std::string, std::string>> want;
  } cases[] = {
      {R"({"engine":"git","size":3,"ok":true,"list":["x"],"empty":""})",
       std::map<std::string, std::string>{{"empty", ""}, {"engine", "git"}}},
      {"{}", std::map<std::string, std::string>{}},
      {R"(["engine","git"])", std::nullopt},
      {R"("text")", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(ReadReceiptText(path), c.want);
  }
}

TEST(EngineAssetURLs, MirrorsThenTheReleaseLocation) {
  Engine engine{.name = "mise", .release_base_url = " https://rel.example/dl/ "};
  Asset asset{.url = "https://rel.example/dl/v1/mise.tar.gz"};
  Asset outside{.url = "https://elsewhere.example/v1/mise.tar.gz"};
  struct Case {
    const char* name;
    const Asset* asset;
    std::vector<std::string> bases;
    bool fallback;
    std::vector<std::string> urls;
    const char* error;
  };
  const Case cases[] = {
      {"mirrors then release",
       &asset,
       {"https://a.example/", " https://b.example//"},
       true,
       {"https://a.example/v1/mise.tar.gz", "https://b.example/v1/mise.tar.gz",
        "https://rel.example/dl/v1/mise.tar.gz"},
       ""},
      {"duplicate once",
       &asset,
       {"https://a.example", "https://a.example/"},
       false,
       {"https://a.example/v1/mise.tar.gz"},
       ""},
      {"release only", &asset, {}, true, {"https://rel.example/dl/v1/mise.tar.gz"}, ""},
      {"no source", &asset, {}, false, {}, "mise has no configured download source"},
      {"outside without mirrors",
       &outside,
       {},
       false,
       {"https://elsewhere.example/v1/mise.tar.gz"},
       ""},
      {"outside with mirrors",
       &outside,
       {"https://a.example"},
       true,
       {},
       "mise does not declare a compatible release base URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> urls =
        internal::AssetURLs(engine, *c.asset, c.bases, c.fallback);
    if (std::string(c.error).empty()) {
      EXPECT_THAT(urls, IsOkAndHolds(c.urls));
    } else {
      ASSERT_FALSE(urls.ok());
      EXPECT_EQ(urls.error().Message(), c.error);
    }
  }
}

TEST(EngineDownloadProgress, LinesAboutEveryTenPercentAndAtTheEnd) {
  const std::pair<int64_t, const char*> sizes[] = {
      {1048576, "1.0 MB"}, {1023, "1023 B"}, {2048, "2 KB"}, {0, "0 B"}, {1536, "2 KB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(internal::FormatBytes(bytes), text);

  std::vector<std::string> lines;
  Output output = [&](std::string_view line) { lines.emplace_back(line); };
  const int64_t total = 14446512;
  internal::DownloadProgress progress(output, total);
  for (int64_t done = 0; done < total; done += 4096)
    progress.Add(std::min<int64_t>(4096, total - done));
  std::vector<std::string> percents;
  for (const std::string& line : lines) percents.push_back(line.substr(0, line.find('%')));
  EXPECT_THAT(percents,
              ::testing::ElementsAre("下载进度 9", "下载进度 19", "下载进度 29", "下载进度 39",
                                     "下载进度 49", "下载进度 59", "下载进度 69", "下载进度 79",
                                     "下载进度 89", "下载进度 99", "下载进度 100"));
  EXPECT_EQ(lines.back(), "下载进度 100% (13.8 MB / 13.8 MB)\n");
}

}  // namespace
}  // namespace pluvo::runtime::engines
