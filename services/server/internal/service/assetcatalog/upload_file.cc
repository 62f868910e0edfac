#include "services/server/internal/service/assetcatalog/upload_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetstorage/context_reader.h"

namespace pluvo::service::assetcatalog {
namespace {

// Large enough that a 200 MiB upload takes few system calls.
constexpr size_t kCopyBuffer = 1 << 20;

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

ReceivedUpload::~ReceivedUpload() {
  if (!path_.empty()) unlink(path_.c_str());
}

Result<std::unique_ptr<ReceivedUpload>> ReceiveUpload(const Context& ctx,
                                                      assetstorage::Reader& body,
                                                      std::string_view extension,
                                                      int64_t max_bytes) {
  std::string pattern = TempDirectory() + "/pluvo-upload-XXXXXX" + std::string(extension);
  const int fd_raw = mkostemps(pattern.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd_raw < 0) return SysError("create temporary upload file", pattern, errno);
  UniqueFd fd(fd_raw);
  auto file = std::make_unique<ReceivedUpload>(pattern);

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha-256 unavailable", ErrorKind::kInternal);
  }
  assetstorage::ContextReader in(ctx, body);
  std::vector<char> buffer(kCopyBuffer);
  Error copy_err;
  while (file->size < max_bytes) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buffer.size()), max_bytes - file->size));
    Result<size_t> n = in.Read(buffer.data(), want);
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    if (file->head.size() < kSniffLength) {
      file->head.append(chunk.substr(0, kSniffLength - file->head.size()));
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    if (int code = WriteAll(fd.get(), chunk); code != 0) {
      copy_err = SysError("write", pattern, code);
      break;
    }
    file->size += static_cast<int64_t>(*n);
  }
  Error sync_err;
  if (fsync(fd.get()) != 0) sync_err = SysError("fsync", pattern, errno);
  Error close_err;
  if (close(fd.release()) != 0) close_err = SysError("close", pattern, errno);
  if (copy_err || sync_err || close_err) return Join(copy_err, sync_err, close_err);

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sum_len);
  file->sha256_hex =
      crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sum_len));
  return file;
}

}  // namespace pluvo::service::assetcatalog
