/*
 * Caps the retry values in pi's settings.json and leaves the other settings in place.
 * ApplyRetrySettings reads the file, repairs the "retry" object in memory and writes only if
 * something changed. The write goes through a temporary file in the same directory that is renamed
 * over the old one, so a reader sees either the old content or the new. Content that isn't a JSON
 * object is reported and not touched.
 */
#include "packages/agentpi/pi_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "packages/agentpi/config.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::agentpi {
namespace {

using ordered = nlohmann::ordered_json;

constexpr int64_t kMaxTurnRetries = 3;
constexpr int64_t kMaxRetryBaseDelayMs = 1000;
constexpr size_t kMaxSettingsBytes = 1u << 20;

// The file's bytes; "" when it does not exist.
Result<std::string> ReadSettings(const std::string& path) {
  // O_NOFOLLOW makes a link at this path an error; it is not mistaken for a missing file, since
  // only ENOENT gives "".
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return SysError("open", path, errno);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // Tested after each block, so at most one 64 KiB block beyond the limit is held in memory;
    // exactly 1 MiB still passes.
    if (data.size() > kMaxSettingsBytes) return Errorf("%s is larger than 1 MiB", path);
  }
}

Error WriteSettings(const std::string& dir, const std::string& path, const std::string& data) {
  std::string temp =
      dir + "/" + std::string(kSettingsTempPrefix) + "XXXXXX" + std::string(kSettingsTempSuffix);
  // mkstemps replaces the six X's in temp itself, so temp holds the real name from here on. The
  // suffix length tells it where the X's end.
  int raw = ::mkstemps(temp.data(), static_cast<int>(kSettingsTempSuffix.size()));
  if (raw < 0) return SysError("create", temp, errno);
  UniqueFd fd(raw);
  // The error code is passed in as an argument, so it is read before unlink can overwrite errno.
  auto fail = [&](const char* op, int code) {
    ::unlink(temp.c_str());
    return SysError(op, temp, code);
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  if (int code = WriteAll(fd.get(), data)) return fail("write", code);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. The new file is already in place, so a failure here isn't
  // reported.
  if (parent) ::fsync(parent.get());
  return Error();
}

// Sets object[key] to fallback unless it is an integer within [0, limit].
bool Bound(ordered& object, const char* key, int64_t limit, int64_t fallback) {
  auto it = object.find(key);
  // With limit 3, a value of 1 stays, while 10, -1 and the string "3" are replaced by the
  // fallback.
  if (it != object.end() && it->is_number_integer() && it->get<int64_t>() >= 0 &&
      it->get<int64_t>() <= limit) {
    return false;
  }
  object[key] = fallback;
  return true;
}

}  // namespace

Error ApplyRetrySettings(const std::string& agent_directory) {
  const std::string path = agent_directory + "/settings.json";
  PLUVO_ASSIGN_OR_RETURN(std::string text, ReadSettings(path));
  // The ordered type keeps the file's key order when it is written back. An empty file is treated
  // like a missing one.
  ordered settings = text.empty() ? ordered::object() : ordered::parse(text, nullptr, false);
  if (!settings.is_object()) return Errorf("%s is not a JSON object; left unchanged", path);
  bool changed = false;
  if (!settings.contains("retry") || !settings["retry"].is_object()) {
    settings["retry"] = ordered::object();
    changed = true;
  }
  // Taken only after "retry" is known to be an object. Later insertions go into retry, not
  // settings, so the reference stays valid.
  ordered& retry = settings["retry"];
  // The |= operator doesn't short-circuit, so the later bounds are applied even when an earlier
  // one changed something.
  changed |= Bound(retry, "maxRetries", kMaxTurnRetries, kMaxTurnRetries);
  changed |= Bound(retry, "baseDelayMs", kMaxRetryBaseDelayMs, kMaxRetryBaseDelayMs);
  if (!retry.contains("provider") || !retry["provider"].is_object()) {
    retry["provider"] = ordered::object();
    changed = true;
  }
  // A limit of 0 accepts nothing but 0.
  changed |= Bound(retry["provider"], "maxRetries", 0, 0);
  if (!changed) return Error();
  return WriteSettings(agent_directory, path, settings.dump(2) + "\n");
}

}  // namespace pluvo::agentpi
