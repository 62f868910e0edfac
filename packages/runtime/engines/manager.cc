#include "packages/runtime/engines/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "packages/base/archive_library.h"
#include "packages/base/crypto.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/url.h"
#include "packages/base/write_all.h"

namespace pluvo::runtime::engines {
using namespace ::pluvo::archivelib;
namespace {

constexpr int64_t kMaxBinaryBytes = int64_t{200} << 20;
constexpr std::chrono::minutes kDefaultRequestLimit{15};

Error Write(int fd, std::string_view data) {
  if (int code = WriteAll(fd, data)) return SysError("write", "", code);
  return Error();
}

// Ends a body copy once it has read one byte past the asset's size.
const Error& ErrBodyCapReached() {
  static const Error* err = new Error(Sentinel("engine asset body cap reached"));
  return *err;
}

// Absent: false without error; a regular file with an execute bit: true.
Result<bool> ExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return SysError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  if ((st.st_mode & 0111) == 0) return Errorf("%s is not executable", path);
  return true;
}

std::string StatusLine(int status) {
  static const std::map<int, const char*> kReasons = {
      {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"},      {400, "Bad Request"},
      {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},         {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : Sprintf("%d %s", status, it->second);
}

constexpr std::string_view kDownloadTempPrefix = ".download-";
constexpr std::string_view kBinaryTempPrefix = ".binary-";
constexpr std::string_view kReceiptTempPrefix = ".receipt-";

// A temporary file named prefix + random suffix in dir; removed when the object goes.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, const std::string& prefix, mode_t mode) {
    std::string pattern = filepath::Join(dir, prefix + "XXXXXX");
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return SysError("create temporary file", pattern, errno);
    TempFile file(std::move(pattern), fd);
    if (::fchmod(fd, mode) != 0) return SysError("chmod", file.path_, errno);
    return file;
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Error Close() {
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return SysError("close", path_, errno);
    return Error();
  }
  // Puts the file at target: a rename, and when that fails, a removal of target and a second
  // rename.
  Error Install(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return SysError("remove", target, errno);
      }
      if (::rename(path_.c_str(), target.c_str()) != 0) {
        return SysError("rename", path_, errno);
      }
    }
    path_.clear();
    return Error();
  }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  UniqueFd fd_;
};

Error CopyFd(int from, int to, int64_t limit, int64_t* copied) {
  char buffer[1 << 16];
  *copied = 0;
  while (*copied < limit) {
    ssize_t n = ::read(from, buffer, std::min<int64_t>(sizeof buffer, limit - *copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", "", errno);
    if (n == 0) break;
    PLUVO_TRY(Write(to, std::string_view(buffer, n)));
    *copied += n;
  }
  return Error();
}

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "archive read failed");
}

Error ExtractArchive(const Asset& asset, const std::string& archive_path, int out) {
  PLUVO_TRY(LoadArchiveLibrary());
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  if (asset.format == "tar.gz") {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip_seekable(a.get());
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Errorf("archive member %q not found", asset.member);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a.get());
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && asset.member == name) break;
  }
  const int64_t declared = archive_entry_size(entry);
  if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) ||
      declared > kMaxBinaryBytes) {
    return Errorf("archive member %q is not a bounded regular file", asset.member);
  }
  char buffer[1 << 16];
  int64_t copied = 0;
  while (copied <= kMaxBinaryBytes) {
    la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
    if (n < 0) return ArchiveError(a.get());
    if (n == 0) break;
    PLUVO_TRY(Write(out, std::string_view(buffer, n)));
    copied += n;
  }
  if (copied != declared) return Errorf("archive member %q is truncated", asset.member);
  return Error();
}

Error ExtractBinary(const Asset& asset, const std::string& download, int out) {
  if (asset.format == "raw") {
    UniqueFd in(::open(download.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return SysError("open", download, errno);
    int64_t copied = 0;
    return CopyFd(in.get(), out, kMaxBinaryBytes + 1, &copied);
  }
  if (asset.format == "tar.gz" || asset.format == "zip")
    return ExtractArchive(asset, download, out);
  return Errorf("unsupported engine archive format %q", asset.format);
}

std::string ReceiptText(const Engine& engine, const std::string& platform, const Asset& asset,
                        const std::string& binary_sha256) {
  nlohmann::ordered_json receipt;
  receipt["engine"] = engine.name;
  receipt["version"] = engine.version;
  receipt["platform"] = platform;
  receipt["assetSHA256"] = asset.sha256;
  receipt["binarySHA256"] = binary_sha256;
  return receipt.dump(2) + "\n";
}

bool ValidCopy(const Engine& engine, const std::string& platform, const Asset& asset,
               const std::string& executable, const std::string& receipt_path) {
  const std::optional<std::map<std::string, std::string>> receipt = ReadReceiptText(receipt_path);
  if (!receipt) return false;
  auto text = [&](const char* key) {
    auto it = receipt->find(key);
    return it != receipt->end() ? it->second : std::string();
  };
  if (text("engine") != engine.name || text("version") != engine.version ||
      text("platform") != platform || !strings::EqualFoldASCII(text("assetSHA256"), asset.sha256)) {
    return false;
  }
  const std::string recorded = text("binarySHA256");
  if (recorded.empty()) return false;
  Result<std::string> actual = FileSHA256(executable);
  return actual.ok() && strings::EqualFoldASCII(*actual, recorded);
}

}  // namespace

namespace internal {

void DownloadProgress::Add(int64_t n) {
  written_ += n;
  if (!output_ || total_ <= 0) return;
  int64_t percent = std::min<int64_t>(written_ * 100 / total_, 100);
  if (percent == 100 ? percent == last_ : percent < last_ + 10) return;
  last_ = percent;
  output_(
      Sprintf("下载进度 %d%% (%s / %s)\n", percent, FormatBytes(written_), FormatBytes(total_)));
}

}  // namespace internal

std::optional<std::map<std::string, std::string>> ReadReceiptText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  nlohmann::json receipt = nlohmann::json::parse(f, nullptr, /*allow_exceptions=*/false);
  std::fclose(f);
  if (!receipt.is_object()) return std::nullopt;
  std::map<std::string, std::string> text;
  for (const auto& [key, value] : receipt.items()) {
    if (value.is_string()) text.emplace(key, value.get<std::string>());
  }
  return text;
}

bool IsInstallTempName(std::string_view name) {
  return IsMkstempName(name, kDownloadTempPrefix) || IsMkstempName(name, kBinaryTempPrefix) ||
         IsMkstempName(name, kReceiptTempPrefix);
}

Result<std::string> FileSHA256(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  crypto::Sha256Stream sum;
  char buffer[1 << 16];
  int64_t left = kMaxBinaryBytes + 1;
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buffer, std::min<int64_t>(sizeof buffer, left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    sum.Update(std::string_view(buffer, n));
    left -= n;
  }
  return sum.HexDigest();
}

const Error& ErrChecksumMismatch() {
  static const Error* err = new Error(Sentinel("engine checksum mismatch"));
  return *err;
}

Result<std::string> LookPath(std::string_view name) {
  const std::string text(name);
  if (text.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(text.c_str(), &st) != 0) return SysError("stat", text, errno);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      return SysError("stat", text, EACCES);
    }
    return filepath::Abs(text);
  }
  if (!text.empty()) {
    for (const std::string& dir : strings::Split(Getenv("PATH"), ":")) {
      std::string candidate = filepath::Join(dir.empty() ? "." : dir, text);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return filepath::Abs(candidate);
      }
    }
  }
  return Errorf("exec: %q: executable file not found in $PATH", text);
}

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (!options_.client) {
    options_.client = std::make_shared<httpclient::Client>(httpclient::ClientOptions{
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultRequestLimit)});
  }
  if (options_.os.empty()) options_.os = kHostOS;
  if (options_.arch.empty()) options_.arch = kHostArch;
}

Result<std::string> Manager::ResolveWithBaseURLsAndOutput(const Context& ctx, const Engine& engine,
                                                          std::string_view configured,
                                                          const std::vector<std::string>& base_urls,
                                                          const Output& output) {
  return ResolveWithBaseURLsAndOutputPolicy(ctx, engine, configured, base_urls, true, output);
}

Result<std::string> Manager::ResolveWithBaseURLsPolicy(const Context& ctx, const Engine& engine,
                                                       std::string_view configured,
                                                       const std::vector<std::string>& base_urls,
                                                       bool allow_release_fallback) {
  return ResolveWithBaseURLsAndOutputPolicy(ctx, engine, configured, base_urls,
                                            allow_release_fallback, nullptr);
}

Result<std::string> Manager::ResolveWithBaseURLs(const Context& ctx, const Engine& engine,
                                                 std::string_view configured,
                                                 const std::vector<std::string>& base_urls) {
  return ResolveWithBaseURLsAndOutputPolicy(ctx, engine, configured, base_urls, true, nullptr);
}

Result<std::string> Manager::Resolve(const Context& ctx, const Engine& engine,
                                     std::string_view configured) {
  return ResolveWithBaseURLsAndOutputPolicy(ctx, engine, configured, {}, true, nullptr);
}

Result<std::string> Manager::ResolvePreferred(const Context& ctx, const Engine& engine,
                                              std::string_view configured) {
  if (configured.empty()) {
    if (Result<std::string> found = LookPath(engine.name); found.ok()) return found;
  }
  return ResolveWithBaseURLs(ctx, engine, configured, {});
}

Result<std::string> Manager::ResolveWithBaseURLsAndOutputPolicy(
    const Context& ctx, const Engine& engine, std::string_view configured,
    const std::vector<std::string>& base_urls, bool allow_release_fallback, const Output& output) {
  if (!configured.empty()) {
    Result<std::string> found = LookPath(configured);
    if (!found.ok()) {
      return Errorf("configured %s binary %q: %w", engine.name, configured, found.error());
    }
    return found;
  }
  const std::string file = options_.os == "windows" ? engine.name + ".exe" : engine.name;
  if (!options_.bundle_dir.empty()) {
    Result<std::string> dir = filepath::Abs(options_.bundle_dir);
    if (!dir.ok()) return Errorf("resolve bundled engine directory: %w", dir.error());
    const std::string bundled = filepath::Join(*dir, file);
    Result<bool> executable = ExecutableFile(bundled);
    if (!executable.ok()) return Errorf("inspect bundled %s: %w", engine.name, executable.error());
    if (*executable) return bundled;
  }
  if (strings::TrimSpace(options_.root).empty()) return Error("managed engine root is required");
  const Asset* asset = engine.Find(options_.os + "/" + options_.arch);
  if (asset == nullptr) {
    return Errorf("%s %s is unavailable for %s/%s", engine.name, engine.version, options_.os,
                  options_.arch);
  }
  PLUVO_ASSIGN_OR_RETURN(
      syncutil::Keyed::Release unlock,
      locks_.Lock(ctx, engine.name + "/" + engine.version + "/" + options_.os + "/" + options_.arch,
                  /*exclusive=*/true));
  OnExit unlock_at_end([&unlock] { unlock(); });
  PLUVO_TRY(AcquireSlot(ctx));
  OnExit slot([this] { ReleaseSlot(); });
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> urls,
                         internal::AssetURLs(engine, *asset, base_urls, allow_release_fallback));
  return ResolveManaged(ctx, engine, *asset, urls, output);
}

Error Manager::AcquireSlot(const Context& ctx) {
  std::unique_lock lock(slots_mu_);
  if (!slots_cv_.wait(lock, ctx.StopToken(), [&] { return slots_used_ < kDownloadSlots; })) {
    return ctx.Err() ? ctx.Err() : ErrCanceled();
  }
  if (ctx.Done()) return ctx.Err();
  ++slots_used_;
  return Error();
}

void Manager::ReleaseSlot() {
  {
    std::lock_guard lock(slots_mu_);
    --slots_used_;
  }
  slots_cv_.notify_one();
}

Result<std::string> Manager::ResolveManaged(const Context& ctx, const Engine& engine,
                                            const Asset& asset,
                                            const std::vector<std::string>& urls,
                                            const Output& output) {
  const std::string platform = options_.os + "/" + options_.arch;
  const std::string dir = filepath::Join(options_.root, "engines", engine.name, engine.version,
                                         options_.os, options_.arch);
  const std::string file = options_.os == "windows" ? engine.name + ".exe" : engine.name;
  const std::string executable = filepath::Join(dir, file);
  const std::string receipt = filepath::Join(dir, "receipt.json");
  auto say = [&](const std::string& line) {
    if (output) output(line + "\n");
  };
  if (ValidCopy(engine, platform, asset, executable, receipt)) {
    say(Sprintf("%s %s 已就绪", engine.name, engine.version));
    return executable;
  }
  say(Sprintf("正在下载 %s %s", engine.name, engine.version));
  if (Error err = MkdirAll(dir, 0700)) return Errorf("create managed engine directory: %w", err);

  Result<TempFile> download = TempFile::Create(dir, std::string(kDownloadTempPrefix), 0600);
  if (!download.ok())
    return Errorf("download %s %s: %w", engine.name, engine.version, download.error());
  if (Error err = Download(ctx, asset, urls, download->path(), output)) {
    return Errorf("download %s %s: %w", engine.name, engine.version, err);
  }
  if (Error err = download->Close()) {
    return Errorf("download %s %s: %w", engine.name, engine.version, err);
  }

  Result<TempFile> binary = TempFile::Create(dir, std::string(kBinaryTempPrefix), 0600);
  Error extracted =
      binary.ok() ? ExtractBinary(asset, download->path(), binary->fd()) : binary.error();
  if (!extracted && ::fsync(binary->fd()) != 0)
    extracted = SysError("fsync", binary->path(), errno);
  if (!extracted) extracted = binary->Close();
  if (!extracted && ::chmod(binary->path().c_str(), 0755) != 0) {
    extracted = SysError("chmod", binary->path(), errno);
  }
  Result<std::string> digest =
      extracted ? Result<std::string>(extracted) : FileSHA256(binary->path());
  if (!digest.ok()) return Errorf("extract %s %s: %w", engine.name, engine.version, digest.error());
  if (Error err = binary->Install(executable))
    return Errorf("install managed %s: %w", engine.name, err);

  Result<TempFile> receipt_file = TempFile::Create(dir, std::string(kReceiptTempPrefix), 0600);
  Error written = receipt_file.ok()
                      ? Write(receipt_file->fd(), ReceiptText(engine, platform, asset, *digest))
                      : receipt_file.error();
  if (!written && ::fsync(receipt_file->fd()) != 0) {
    written = SysError("fsync", receipt_file->path(), errno);
  }
  if (!written) written = receipt_file->Close();
  if (!written) written = receipt_file->Install(receipt);
  if (written) return Errorf("install managed %s: %w", engine.name, written);
  say(Sprintf("%s %s 安装完成", engine.name, engine.version));
  return executable;
}

Error Manager::Download(const Context& ctx, const Asset& asset,
                        const std::vector<std::string>& urls, const std::string& file,
                        const Output& output) {
  std::vector<std::string> failures;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (::truncate(file.c_str(), 0) != 0) return SysError("truncate", file, errno);
    if (output) output(Sprintf("正在尝试下载地址 %d/%d\n", i + 1, urls.size()));
    Error err = DownloadURL(ctx, asset, urls[i], file, output);
    if (!err) return Error();
    if (Is(err, ErrChecksumMismatch())) return err;
    failures.push_back(Sprintf("%s: %v", urls[i], err));
  }
  return Error(strings::JoinStrings(failures, "\n"));
}

Error Manager::DownloadURL(const Context& ctx, const Asset& asset, const std::string& url,
                           const std::string& file, const Output& output) {
  Result<URL> parsed = ParseURL(url);
  if (!parsed.ok() || !strings::HasPrefix(url, "https:") || parsed->host.empty() ||
      parsed->user.has_value()) {
    return Error("engine asset must use an HTTPS URL without embedded credentials");
  }
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out) return SysError("open", file, errno);
  crypto::Sha256Stream sum;
  internal::DownloadProgress progress(output, asset.size);
  int64_t count = 0;
  const int64_t cap = asset.size + 1;
  // Release hosts answer with a redirect to their storage; the digest check makes wherever the
  // body comes from safe.
  httpclient::Request request{.url = url, .max_response_bytes = 0, .follow_redirects = true};
  httpclient::StreamHandler handler{
      .on_head = [&](const httpclient::Response& head) -> Error {
        if (head.status != 200) return Errorf("unexpected HTTP %s", StatusLine(head.status));
        const std::string length = head.headers.Get("Content-Length");
        if (!length.empty()) {
          char* end = nullptr;
          errno = 0;
          long long declared = std::strtoll(length.c_str(), &end, 10);
          if (errno == 0 && end && *end == '\0' && declared > asset.size) {
            return Error("asset is larger than expected");
          }
        }
        return Error();
      },
      .on_chunk = [&](std::string_view chunk) -> Error {
        chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(chunk.size(), cap - count)));
        PLUVO_TRY(Write(out.get(), chunk));
        sum.Update(chunk);
        count += static_cast<int64_t>(chunk.size());
        progress.Add(static_cast<int64_t>(chunk.size()));
        return count >= cap ? ErrBodyCapReached() : Error();
      }};
  Result<httpclient::Response> response = options_.client->Stream(ctx, request, handler);
  if (!response.ok() && !Is(response.error(), ErrBodyCapReached())) return response.error();
  if (count != asset.size) return Errorf("asset size is %d, expected %d", count, asset.size);
  const std::string digest = sum.HexDigest();
  if (!strings::EqualFoldASCII(digest, asset.sha256)) {
    return Errorf("%w: SHA256 is %s, expected %s", ErrChecksumMismatch(), digest, asset.sha256);
  }
  return Error();
}

}  // namespace pluvo::runtime::engines
