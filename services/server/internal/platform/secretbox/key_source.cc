#include "services/server/internal/platform/secretbox/key_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::platform::secretbox {

namespace {

// 64 digits and a line end; anything much longer is not a key file of ours.
constexpr size_t kMaxKeyFileSize = 4096;
// The temporary file a creation writes before linking it to the key file's name.
constexpr std::string_view kTempPrefix = ".secrets-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempRandomBytes = 8;

bool IsKeyTempName(std::string_view name) {
  return IsHexTempName(name, kTempPrefix, 2 * kTempRandomBytes, kTempSuffix);
}

std::optional<std::string> Lookup(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env ? env(name) : LookupEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Wipes a buffer that held key material when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<std::shared_ptr<const SecretBox>> ReadKeyFile(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("secret key file %s is not a regular file", path);
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return Errorf("secret key file %s is malformed; it was left unchanged", path);
  }
  Wiped content;
  content.bytes.resize(kMaxKeyFileSize + 1);
  size_t used = 0;
  while (used < content.bytes.size()) {
    ssize_t n = ::read(fd, content.bytes.data() + used, content.bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  content.bytes.resize(used);
  auto box = SecretBox::FromHexKey(content.bytes);
  if (!box.ok()) return Errorf("secret key file %s is malformed; it was left unchanged", path);
  return box;
}

// Writes a new key to a private temporary file and links it into place, which fails
// when another process got there first: the key file is never replaced.
Result<bool> CreateKeyFile(const std::string& path) {
  std::string dir = filepath::Dir(path);
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(kTempRandomBytes));
  std::string tmp =
      filepath::Join(dir, std::string(kTempPrefix) + suffix + std::string(kTempSuffix));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("open", tmp, errno);
  auto cleanup = [&] { ::unlink(tmp.c_str()); };

  Result<std::string> key = crypto::RandomBytes(kKeySize);
  if (!key.ok()) {
    cleanup();
    return key.error();
  }
  Wiped text;
  text.bytes = crypto::HexEncode(*key) + "\n";
  OPENSSL_cleanse(key->data(), key->size());
  if (::fchmod(fd.get(), 0600) != 0) {
    Error err = SysError("chmod", tmp, errno);
    cleanup();
    return err;
  }
  if (int code = WriteAll(fd.get(), text.bytes)) {
    cleanup();
    return SysError("write", tmp, code);
  }
  if (::fsync(fd.get()) != 0) {
    Error err = SysError("sync", tmp, errno);
    cleanup();
    return err;
  }
  if (fd.Close() != 0) {
    Error err = SysError("close", tmp, errno);
    cleanup();
    return err;
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  cleanup();
  if (linked != 0 && link_errno == EEXIST) return false;
  if (linked != 0) return SysError("link", path, link_errno);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
  return true;
}

// A creation that a kill cut short leaves its temporary file beside the key. The sweep runs
// once per directory and process, before any creation of this process there: a temporary
// file this process wrote in the tick of its start may be dated before the start, and
// would look like a leftover to a later sweep.
void RemoveInterruptedCreations(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;
  std::lock_guard lock(mu);
  if (!swept.insert(dir).second) return;
  (void)RemoveInterruptedWritesIn(dir, ProcessStartTime(), &IsKeyTempName);
}

}  // namespace

std::optional<std::string> DefaultKeyFilePath(const EnvLookup& env) {
  if (std::optional<std::string> xdg = Lookup(env, "XDG_CONFIG_HOME")) {
    if (filepath::IsAbs(*xdg)) return filepath::Join(*xdg, "quorvel-pluvo", kKeyFileName);
  }
  if (std::optional<std::string> home = Lookup(env, "HOME")) {
    return filepath::Join(*home, ".config", "quorvel-pluvo", kKeyFileName);
  }
  return std::nullopt;
}

Result<std::shared_ptr<const SecretBox>> LoadOrCreateKeyFile(const std::string& path) {
  PLUVO_TRY(MkdirAll(filepath::Dir(path), 0700));
  RemoveInterruptedCreations(filepath::Dir(path));
  // A second round covers a file that another process created between our two looks.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return ReadKeyFile(path, fd.get());
    if (errno == ELOOP) return Errorf("secret key file %s is a symbolic link", path);
    if (errno != ENOENT) return SysError("open", path, errno);
    PLUVO_ASSIGN_OR_RETURN(bool created, CreateKeyFile(path));
    (void)created;  // either way the file is there now
  }
  return Errorf("secret key file %s could not be created", path);
}

Result<std::shared_ptr<const SecretBox>> LoadSecretBox(const KeySourceOptions& options) {
  if (std::optional<std::string> hex = Lookup(options.env, kSecretsKeyVariable)) {
    auto box = SecretBox::FromHexKey(*hex);
    OPENSSL_cleanse(hex->data(), hex->size());
    if (!box.ok()) return Errorf("%s must be 64 hexadecimal digits", kSecretsKeyVariable);
    return box;
  }
  if (options.web_target) {
    return Errorf("%s is required in the web target to encrypt stored secrets",
                  kSecretsKeyVariable);
  }
  std::optional<std::string> path = DefaultKeyFilePath(options.env);
  if (!path) return Error("no user configuration directory for the secret key file");
  return LoadOrCreateKeyFile(*path);
}

}  // namespace pluvo::platform::secretbox
