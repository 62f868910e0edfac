/*
 * Keeps a directory per agent run under root/runs, named by a hash of the run's scope, beside one
 * settings file. Start reserves space, creates the directory and writes the manifest last;
 * FinishCapture gives the reservation back and settles the manifest from summary.json. Trace,
 * GetBody and Events read a run back, each after ReadManifestLocked has checked that the manifest
 * names the same scope. These steps run under mu_, which the helpers ending in Locked expect to be
 * held. Files written here are replaced whole through a temporary, and reads are bounded and
 * refuse links.
 */
#include "services/server/internal/service/agentdebug/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "packages/agentpi/retry_capture.h"
#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/time_text.h"
#include "packages/base/unique_fd.h"
#include "packages/base/utf8.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/agentdebug/redaction.h"
#include "services/server/internal/service/agentdebug/startup_recorder.h"
#include "services/server/internal/service/agentdebug/timings.h"

namespace pluvo::service::agentdebug {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr size_t kMaxScopeID = 200;
constexpr int64_t kSettingsFileLimit = 4096;
constexpr int64_t kManifestLimit = 65536;
constexpr int64_t kStartupLimit = 65536;
constexpr int64_t kRetriesLimit = 262144;
constexpr int64_t kSummaryLimit = 2097152;
// Shared by all segments of one plan, not a limit for each.
constexpr size_t kProductBudget = 262144;
// Also the longest trace line Events can return, its line feed included.
constexpr size_t kEventBuffer = 65536;
constexpr int kMaxEventLimit = 200;

// The id becomes a file name in GetBody. Without dots and slashes in the alphabet, it cannot name
// anything outside the bodies directory.
bool ValidBodyID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Wraps the sentinel with %w, so the text carries the detail while callers can still test for the
// sentinel with Is.
Error Unavailable(std::string_view detail) {
  return Errorf("%w: %s", ErrUnavailable(), std::string(detail));
}
Error Invalid(std::string_view detail) {
  return Errorf("%w: %s", ErrInvalidReference(), std::string(detail));
}

// Makes the directory (and its parents, 0700) and checks it is a real directory.
Error SafeDirectory(const std::string& path) {
  // lstat and not stat below: a link at the end of the path is then seen as a link and refused,
  // even if it points to a directory.
  if (Error err = MkdirAll(path, 0700)) return Unavailable(err.Message());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Unavailable("diagnostics directory is not a directory: " + path);
  }
  return Error();
}

// Reads a plain regular file of at most `limit` bytes, refusing links and a file that
// changed between the look and the open.
Result<std::string> BoundedRead(const std::string& path, int64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence has its own error, because callers such as LoadSettingsLocked go on without the
    // file, whereas the other failures stop them.
    if (errno == ENOENT || errno == ENOTDIR) return ErrNotRecorded();
    return Invalid("cannot look at " + filepath::Base(path));
  }
  if (!S_ISREG(st.st_mode)) return Invalid(filepath::Base(path) + " is not a regular file");
  if (st.st_size > limit) return Invalid(filepath::Base(path) + " is too large");
  // O_NOFOLLOW covers a link put in place after the lstat; the fstat comparison below covers
  // another file put there, since device and inode must both match.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ErrNotRecorded();
    return Invalid("cannot open " + filepath::Base(path));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Invalid(filepath::Base(path) + " changed while it was opened");
  }
  std::string out;
  // One byte more than allowed, so a file that grew after the size check is noticed: with a limit
  // of 4096 the buffer holds 4097, and filling it means the file is too large. A read may return
  // fewer bytes than asked, hence the loop.
  out.resize(static_cast<size_t>(limit) + 1);
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Invalid("cannot read " + filepath::Base(path));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(limit)) return Invalid(filepath::Base(path) + " is too large");
  out.resize(have);
  return out;
}

// Looks at a directory on a capture's path without following links.
Error CheckDirectory(const std::string& path) {
  // A missing directory means the run was not recorded, and a link fails the directory test
  // because lstat does not follow it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrNotRecorded();
    return Invalid("cannot look at a diagnostics directory");
  }
  if (!S_ISDIR(st.st_mode)) return Invalid("a diagnostics directory is not a directory");
  return Error();
}

// The bytes of every non-directory below `dir`; links are refused, vanished entries skipped.
Error SumTree(const std::string& dir, int64_t* total) {
  // Adds to *total, so the caller sets it to zero first. The sizes are the files' lengths, not the
  // disk blocks they take. A missing directory adds nothing.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Error();
    return Unavailable("cannot read " + dir);
  }
  OnExit closer([d] { ::closedir(d); });
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) return Unavailable("cannot read " + dir);
      return Error();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open directory, so the entry is found there even if the path to it
    // has changed meanwhile.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry may go between readdir and this look, as a temporary does when it is renamed into
      // place.
      if (errno == ENOENT) continue;
      return Unavailable("cannot look at " + std::string(name));
    }
    if (S_ISLNK(st.st_mode)) return Unavailable("a link in the diagnostics directory");
    if (S_ISDIR(st.st_mode)) {
      if (Error err = SumTree(filepath::Join(dir, name), total)) return err;
      continue;
    }
    *total += st.st_size;
  }
}

std::string NowText() { return FormatRFC3339Nano(Time::Now()); }

ordered_json InfoJSON(const Info& info) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : info) out[k] = v;
  return out;
}

// Strings are taken as they are, other values as their JSON text: "abc" stays abc without quotes,
// 3 becomes "3" and true becomes "true".
Info InfoFromEngine(const ::pluvo::service::agentapp::engine::DiagnosticsInfo& info) {
  Info out;
  for (const auto& [k, v] : info) {
    const nlohmann::ordered_json& value = v.get();
    out[k] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return out;
}

std::string ManifestPath(const std::string& run_dir) {
  return filepath::Join(run_dir, "manifest.json");
}

// The product instructions of a plan: its system and developer segments, redacted, cut to
// 256 KiB in all, then through the body sanitiser.
Result<Body> ProductBody(const agent::PromptPlan& plan, const std::vector<std::string>& secrets) {
  // The budget is spent in segment order. With 262144 bytes, a first segment of 200000 leaves
  // 62144, so a second of 100000 is cut to at most that. Later segments still get an entry, with
  // empty content once the budget is gone, so the reader sees that they existed.
  nlohmann::json entries = nlohmann::json::array();
  size_t budget = kProductBudget;
  bool cut = false;
  for (const agent::PromptSegment& segment : plan.segments) {
    const std::string role(segment.role.String());
    if (role != "system" && role != "developer") continue;
    // Redacted before the cut: a secret lying across the cut would otherwise be halved and no
    // longer match.
    std::string content = Redact(segment.content, secrets);
    bool truncated = segment.truncated;
    if (content.size() > budget) {
      content = std::string(utf8::TruncateBytes(content, budget));
      truncated = true;
      cut = true;
    }
    // The budget is unsigned, so this relies on the content being no longer than the budget after
    // the cut above.
    budget -= content.size();
    // The byte count and digest are those of the segment as it came, before redaction and the cut,
    // so they can differ from the content beside them.
    entries.push_back({{"bytes", segment.content.size()},
                       {"content", content},
                       {"digest", crypto::Sha256Hex(segment.content)},
                       {"id", std::string(segment.id.String())},
                       {"precedence", std::string(segment.precedence.String())},
                       {"role", role},
                       {"source", segment.source},
                       {"truncated", truncated}});
  }
  std::string encoded;
  try {
    // The replace handler puts a replacement character for invalid UTF-8; the default one would
    // throw and lose the whole body.
    encoded = entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Errorf("encoding product instructions: %s", e.what());
  }
  SanitizedBody sanitized = SanitizeBody(encoded, "", kMaxBodyBytes);
  return Body{.id = "product",
              .kind = "product-instructions",
              .content_json = std::move(sanitized.json),
              .truncated = cut || sanitized.shortened,
              .redacted = true};
}

// Writes down the limits a run's capture is to keep to. The run's byte limit is 4194304 below the
// amount Start reserves for the same mode, so both reservation constants must stay above that
// number.
std::string CaptureContract(const Scope& scope, bool detailed) {
  nlohmann::json contract = {
      {"captureBodies", detailed},
      {"flushMs", 100},
      {"maxBodyBytes", 2097152},
      {"maxQueueBytes", 2097152},
      {"maxRunBytes", (detailed ? kDetailedReservation : kTimingReservation) - 4194304},
      {"schemaVersion", 1},
      {"scope",
       {{"projectId", scope.project_id},
        {"runId", scope.run_id},
        {"sessionId", scope.session_id}}}};
  return contract.dump();
}

// A body file as the capture writer and Start write it.
struct BodyFile {
  std::string id;
  std::string kind;
  json::Raw content;
  bool truncated = false;
  bool redacted = false;
  std::vector<std::string> omitted;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &BodyFile::id), json::Field("kind", &BodyFile::kind),
      json::Field("content", &BodyFile::content), json::Field("truncated", &BodyFile::truncated),
      json::Field("redacted", &BodyFile::redacted), json::Field("omitted", &BodyFile::omitted));
};

// Members missing from the file keep the value of base, and unknown ones are ignored. A member of
// the wrong type makes get throw, which is reported like a file that does not parse. Revision 0 is
// refused, whether it comes from the file or from base.
Result<Settings> DecodeSettings(const std::string& bytes, Settings base) {
  ordered_json doc = ordered_json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Unavailable("settings file is not valid");
  try {
    if (doc.contains("schemaVersion")) base.schema_version = doc["schemaVersion"].get<int>();
    if (doc.contains("enabled")) base.enabled = doc["enabled"].get<bool>();
    if (doc.contains("revision")) base.revision = doc["revision"].get<uint64_t>();
  } catch (const std::exception&) {
    return Unavailable("settings file is not valid");
  }
  if (base.schema_version != 1 || base.revision == 0) {
    return Unavailable("settings file is not valid");
  }
  return base;
}

}  // namespace

// The sentinels are built on first use, so they do not depend on the order in which static objects
// of other files are set up.
const Error& ErrUnavailable() {
  static const Error err = Sentinel("agent diagnostics unavailable", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrNotRecorded() {
  static const Error err = Sentinel("agent diagnostics not recorded", ErrorKind::kNotFound);
  return err;
}
const Error& ErrSettingsChanged() {
  static const Error err = Sentinel("agent diagnostics settings changed", ErrorKind::kConflict);
  return err;
}
const Error& ErrInvalidReference() {
  static const Error err =
      Sentinel("invalid agent diagnostics reference", ErrorKind::kInvalidInput);
  return err;
}

// The project id may be empty; the session and run ids need 1 to 200 bytes.
Error Scope::Validate() const {
  if (session_id.empty() || run_id.empty() || session_id.size() > kMaxScopeID ||
      run_id.size() > kMaxScopeID) {
    return Errorf("%w: missing scope", ErrInvalidReference());
  }
  return Error();
}

// The NUL bytes keep the parts apart: session "a" with run "bc" and session "ab" with run "c"
// would otherwise join to the same text. The result is 64 hex digits, so no character of an id
// reaches a path, and IsRunKey recognises the directory by that form.
std::string Scope::Key() const {
  std::string joined = project_id;
  joined.push_back('\0');
  joined += session_id;
  joined.push_back('\0');
  joined += run_id;
  return crypto::Sha256Hex(joined);
}

ordered_json Settings::ToJSON() const {
  return ordered_json{
      {"schemaVersion", schema_version}, {"enabled", enabled},        {"revision", revision},
      {"usedBytes", used_bytes},         {"limitBytes", limit_bytes}, {"available", available}};
}

// The content is parsed so that it nests as a JSON value and not as a quoted string. The omitted
// member appears only when something was left out.
ordered_json Body::ToJSON() const {
  ordered_json out = {{"id", id},
                      {"kind", kind},
                      {"content", ordered_json::parse(content_json, nullptr, false)},
                      {"truncated", truncated},
                      {"redacted", redacted}};
  if (!omitted.empty()) out["omitted"] = omitted;
  return out;
}

namespace {

constexpr std::string_view kDiagnosticTempPrefix = ".diagnostic-";
// Eight random bytes are written as 16 hex digits, the length IsDiagnosticTempName looks for.
// WriteJSONFileAtomic uses the same two constants; if they drifted apart, the sweep would no
// longer find what it leaves behind.
constexpr size_t kDiagnosticTempRandomBytes = 8;

bool IsDiagnosticTempName(std::string_view name) {
  return IsHexTempName(name, kDiagnosticTempPrefix, 2 * kDiagnosticTempRandomBytes);
}

// The temporaries of every writer of a run directory: this store's and the engine's.
bool IsRunTempName(std::string_view name) {
  return IsDiagnosticTempName(name) || agentpi::IsRetryCaptureTempName(name);
}

bool IsRunKey(std::string_view name) { return IsHexTempName(name, "", 64); }

}  // namespace

// Replaces the file in one step: a reader finds either the old bytes or the new ones. The
// temporary lies in the target's own directory, because rename does not work across file systems.
// The directory must exist already.
Error WriteJSONFileAtomic(const std::string& path, const std::string& bytes) {
  const std::string dir = filepath::Dir(path);
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(kDiagnosticTempRandomBytes));
  const std::string temp = filepath::Join(dir, std::string(kDiagnosticTempPrefix) + suffix);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return SysError("create", temp, errno);
  // Removes the temporary on every early return below. It is disarmed once the rename has
  // succeeded, when that name is no longer ours.
  struct Remove {
    const std::string& path;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlink(path.c_str());
    }
  } remove{temp};
  if (int code = WriteAll(fd.get(), bytes)) return SysError("write", temp, code);
  // Flushed before the rename, so that after a power loss the final name does not stand for data
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return SysError("fsync", temp, errno);
  // Closed by hand to see its error; release keeps the UniqueFd from closing the descriptor a
  // second time.
  if (::close(fd.release()) != 0) return SysError("close", temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return SysError("rename", path, errno);
  remove.armed = false;
  return Error();
}

Store::Store(std::string root, StoreOptions options)
    : detailed_capture_allowed_(options.detailed_capture_allowed), root_(std::move(root)) {
  settings_.available = detailed_capture_allowed_;
}

// Start takes weak_from_this for its finish function, which only works when a shared_ptr owns the
// store.
std::shared_ptr<Store> Store::New(std::string root, StoreOptions options) {
  return std::shared_ptr<Store>(new Store(std::move(root), options));
}

// Searches the root, each run directory and its bodies directory for left-over temporaries, and
// returns how many it removed. A root that does not exist yet is normal and gives 0 without a
// warning. It does not take mu_, so captures may be writing meanwhile; the cutoff goes to every
// search.
int Store::SweepInterruptedWrites(Time cutoff) {
  Result<ConfinedRoot> root = ConfinedRoot::Open(root_);
  if (!root.ok()) {
    if (!IsNotExist(root.error())) {
      Log().Warn("diagnostics root could not be searched for interrupted writes",
                 {{"path", root_}, {"error", root.error()}});
    }
    return 0;
  }
  int removed = RemoveInterruptedWritesBelow(*root, ".", cutoff, &IsDiagnosticTempName);
  Result<std::vector<DirEntry>> runs = root->ReadDir("runs");
  // If the runs cannot be listed, the sweep ends with what it removed from the root.
  for (const DirEntry& run : runs.ok() ? *runs : std::vector<DirEntry>{}) {
    // Only directories with the form of a scope key are entered; whatever else lies under runs is
    // left alone.
    if (run.type != FileType::kDirectory || !IsRunKey(run.name)) continue;
    const std::string dir = filepath::Join("runs", run.name);
    removed += RemoveInterruptedWritesBelow(*root, dir, cutoff, &IsRunTempName);
    removed += RemoveInterruptedWritesBelow(*root, filepath::Join(dir, "bodies"), cutoff,
                                            &IsDiagnosticTempName);
  }
  if (removed > 0) {
    Log().Info("interrupted diagnostics writes removed", {{"count", removed}});
  }
  return removed;
}

// Needs mu_ held. The file is read and the whole tree measured on each call, so the cost grows
// with the number of kept files. Settings_ changes only when every step has succeeded; without a
// settings file the values in memory stand.
Result<Settings> Store::LoadSettingsLocked() {
  if (closed_) return Unavailable("the store is closed");
  Settings loaded = settings_;
  Result<std::string> bytes =
      BoundedRead(filepath::Join(root_, "settings.json"), kSettingsFileLimit);
  if (bytes.ok()) {
    PLUVO_ASSIGN_OR_RETURN(loaded, DecodeSettings(*bytes, loaded));
  } else if (!Is(bytes.error(), ErrNotRecorded())) {
    return Unavailable(bytes.error().Message());
  }
  int64_t used = 0;
  struct stat st {};
  // Before the first write there is no root, and the usage is then 0.
  if (::lstat(root_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Unavailable("diagnostics root is not a directory");
    PLUVO_TRY(SumTree(root_, &used));
  } else if (errno != ENOENT) {
    return Unavailable("cannot look at the diagnostics root");
  }
  loaded.used_bytes = used;
  loaded.limit_bytes = kCaptureLimitBytes;
  loaded.available = detailed_capture_allowed_;
  // Only the answer is switched off; the file keeps its own value, which counts again when
  // detailed capture is allowed.
  if (!detailed_capture_allowed_) loaded.enabled = false;
  settings_ = loaded;
  return loaded;
}

Result<Settings> Store::CurrentSettings() {
  std::lock_guard lock(mu_);
  return LoadSettingsLocked();
}

// Changes the switch only if the caller saw the latest revision. At revision 3, a caller expecting
// 3 writes revision 4; a second caller still expecting 3 gets ErrSettingsChanged, with the current
// settings in *out to try again from.
Error Store::Update(bool enabled, uint64_t expected, Settings* out) {
  std::lock_guard lock(mu_);
  if (!detailed_capture_allowed_) {
    *out = Settings{};
    return Unavailable("detailed capture is not allowed");
  }
  Result<Settings> loaded = LoadSettingsLocked();
  if (!loaded.ok()) return loaded.error();
  *out = *loaded;
  if (loaded->revision != expected) return ErrSettingsChanged();
  if (Error err = SafeDirectory(root_)) return err;
  Settings next = *loaded;
  next.enabled = enabled;
  next.revision = loaded->revision + 1;
  // Only what DecodeSettings reads is stored; the usage, the limit and the availability are worked
  // out on each load.
  ordered_json file = {
      {"schemaVersion", 1}, {"enabled", next.enabled}, {"revision", next.revision}};
  if (Error err = WriteJSONFileAtomic(filepath::Join(root_, "settings.json"), file.dump())) {
    *out = settings_;
    return Unavailable(err.Message());
  }
  settings_ = next;
  *out = next;
  return Error();
}

// Opens a capture for a run. Settings that are off do not prevent it: the run is then recorded in
// timing mode, with a smaller reservation and without bodies.
Result<Capture> Store::Start(const Scope& scope, const agent::PromptPlan& plan, const Info& info,
                             const std::vector<std::string>& secrets) {
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(Settings loaded, LoadSettingsLocked());
  const bool detailed = loaded.enabled;
  const int64_t reservation = detailed ? kDetailedReservation : kTimingReservation;
  // Captures under way count with their full reservation, so runs started together cannot each
  // claim the same free space. What they have written already is in used_bytes too, so the check
  // leans towards refusing.
  int64_t reserved = 0;
  for (const auto& [key, bytes] : active_) reserved += bytes;
  if (loaded.used_bytes + reserved + reservation > kCaptureLimitBytes) {
    return Unavailable("diagnostics space is exhausted");
  }
  if (scope.session_id.empty() || scope.run_id.empty()) {
    return Errorf("%w: missing scope", ErrInvalidReference());
  }
  const std::string runs = filepath::Join(root_, "runs");
  PLUVO_TRY(SafeDirectory(root_));
  PLUVO_TRY(SafeDirectory(runs));
  const std::string key = scope.Key();
  const std::string run_dir = filepath::Join(runs, key);
  // A plain mkdir fails on a directory that exists. A second start for the same scope is thus
  // refused instead of mixing two captures.
  if (::mkdir(run_dir.c_str(), 0700) != 0) return Unavailable("cannot create the run directory");

  ordered_json manifest = {{"schemaVersion", 1},
                           {"projectId", scope.project_id},
                           {"sessionId", scope.session_id},
                           {"runId", scope.run_id},
                           {"policyRevision", loaded.revision},
                           {"captureMode", detailed ? "detailed" : "timing"},
                           {"startedAt", NowText()},
                           {"state", "recording"},
                           {"info", InfoJSON(info)},
                           {"productBodyId", ""}};
  std::optional<Body> product;
  if (detailed) {
    PLUVO_TRY(SafeDirectory(filepath::Join(run_dir, "bodies")));
    Result<Body> built = ProductBody(plan, secrets);
    if (!built.ok()) return Unavailable(built.error().Message());
    product = std::move(*built);
    // With an empty plan the id stays "" until AttachPromptPlan brings the prompt.
    if (!plan.segments.empty()) manifest["productBodyId"] = "product";
  }
  if (Error err = WriteJSONFileAtomic(filepath::Join(run_dir, "capture.json"),
                                      CaptureContract(scope, detailed))) {
    return Unavailable(err.Message());
  }
  if (product) {
    if (Error err = WriteJSONFileAtomic(filepath::Join(run_dir, "bodies", "product.json"),
                                        product->ToJSON().dump())) {
      return Unavailable(err.Message());
    }
  }
  // Written last: the readers go through the manifest, so a start that failed before this point
  // reads as not recorded.
  if (Error err = WriteJSONFileAtomic(ManifestPath(run_dir), manifest.dump())) {
    return Unavailable(err.Message());
  }
  // Entered only after every write succeeded. FinishCapture is what removes the entry, and a
  // failed start hands out no finish function to call it.
  active_[key] = reservation;

  // The flag is shared by all copies of the finish function, so the capture ends once whichever
  // copy is called. The weak pointer keeps a forgotten capture from holding the store alive; when
  // the store is gone, finish does nothing. As it takes mu_, it must not be called with that lock
  // held.
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Store> weak = weak_from_this();
  return Capture{.run_dir = run_dir, .finish = [once, weak, scope] {
                   std::call_once(*once, [&] {
                     if (std::shared_ptr<Store> store = weak.lock()) store->FinishCapture(scope);
                   });
                 }};
}

void Store::FinishCapture(const Scope& scope) {
  std::lock_guard lock(mu_);
  // Comes first, so the space is given back even when the manifest cannot be read.
  active_.erase(scope.Key());
  std::string run_dir;
  Result<ordered_json> manifest = ReadManifestLocked(scope, &run_dir);
  if (!manifest.ok()) return;
  (*manifest)["endedAt"] = NowText();
  // Partial until proved otherwise: only a summary with finished true and partial false makes the
  // run complete. A summary of finished true, partial true and reason "x" gives state partial with
  // reason "x"; without a reason in it, capture_interrupted stays.
  std::string state = "partial";
  std::string reason = "capture_interrupted";
  Result<std::string> summary = BoundedRead(filepath::Join(run_dir, "summary.json"), kSummaryLimit);
  if (summary.ok()) {
    nlohmann::json doc = nlohmann::json::parse(*summary, nullptr, false);
    if (doc.is_object()) {
      const bool finished = doc.value("finished", false);
      const bool partial = doc.value("partial", false);
      const nlohmann::json& said = doc.contains("reason") ? doc["reason"] : nlohmann::json();
      if (finished && !partial) {
        state = "complete";
        reason.clear();
      } else if (said.is_string() && !said.get<std::string>().empty()) {
        reason = said.get<std::string>();
      }
    }
  }
  // Keep the documented member order: endedAt after startedAt, reason after state.
  ordered_json out;
  for (auto& [k, v] : manifest->items()) {
    // The old values are dropped here and set anew behind startedAt, so a run that completed
    // carries no reason from before.
    if (k == "endedAt" || k == "reason" || k == "state") continue;
    out[k] = v;
    if (k == "startedAt") out["endedAt"] = (*manifest)["endedAt"];
    if (k == "startedAt") out["state"] = state;
    if (k == "startedAt" && !reason.empty()) out["reason"] = reason;
  }
  // If this write fails, the manifest still says recording; Trace reports that as partial once the
  // caller says the run is over.
  WriteJSONFileAtomic(ManifestPath(run_dir), out.dump()).Ignore();
}

// Needs mu_ held. Each level of the path is checked on its own, since a look at the last one would
// follow links in those above it. Run_dir may be null and is set only on success.
Result<ordered_json> Store::ReadManifestLocked(const Scope& scope, std::string* run_dir) {
  const std::string runs = filepath::Join(root_, "runs");
  const std::string dir = filepath::Join(runs, scope.Key());
  PLUVO_TRY(CheckDirectory(root_));
  PLUVO_TRY(CheckDirectory(runs));
  PLUVO_TRY(CheckDirectory(dir));
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, BoundedRead(ManifestPath(dir), kManifestLimit));
  ordered_json manifest = ordered_json::parse(bytes, nullptr, false);
  // The hash picked the directory; the ids inside must agree too. An empty project id is valid, so
  // a manifest lacking that member falls back to "\x01" and not to "", which would pass as a
  // match.
  if (!manifest.is_object() || manifest.value("schemaVersion", 0) != 1 ||
      manifest.value("projectId", std::string("\x01")) != scope.project_id ||
      manifest.value("sessionId", std::string()) != scope.session_id ||
      manifest.value("runId", std::string()) != scope.run_id) {
    return Invalid("the manifest does not describe this run");
  }
  if (run_dir != nullptr) *run_dir = dir;
  return manifest;
}

// Starts with an empty plan, because the start-up phases begin before the prompt is known;
// AttachPromptPlan adds it later.
Result<StartupCapture> Store::StartCaptureWithStartup(const Scope& scope, const Info& info) {
  PLUVO_ASSIGN_OR_RETURN(Capture capture, Start(scope, agent::PromptPlan{}, info, {}));
  auto recorder =
      std::make_shared<StartupRecorder>(filepath::Join(capture.run_dir, "startup.json"));
  std::function<void()> finish_capture = capture.finish;
  return StartupCapture{
      .capture_dir = capture.run_dir, .recorder = recorder, .finish = [recorder, finish_capture] {
        // Stop returns after the last snapshot has been tried, so startup.json is settled before
        // the manifest gets its end.
        recorder->Stop();
        finish_capture();
      }};
}

// Replaces the info given at the start as a whole, without merging. Whether the prompt is kept
// depends on the mode in the manifest and not on the present settings, so switching the setting
// during a run does not change that run.
Error Store::AttachPromptPlan(const Scope& scope, const agent::PromptPlan& plan, const Info& info,
                              const std::vector<std::string>& secrets) {
  std::lock_guard lock(mu_);
  std::string run_dir;
  PLUVO_ASSIGN_OR_RETURN(ordered_json manifest, ReadManifestLocked(scope, &run_dir));
  manifest["info"] = InfoJSON(info);
  if (manifest.value("captureMode", std::string()) == "detailed") {
    manifest["productBodyId"] = "product";
    PLUVO_ASSIGN_OR_RETURN(Body product, ProductBody(plan, secrets));
    // The body goes before the manifest, so the manifest does not name the product body before it
    // is written.
    PLUVO_TRY(WriteJSONFileAtomic(filepath::Join(run_dir, "bodies", "product.json"),
                                  product.ToJSON().dump()));
  }
  return WriteJSONFileAtomic(ManifestPath(run_dir), manifest.dump());
}

// Puts the run's files together into one document. The corrections for a run that is over are made
// in the answer only and leave the files as they are. The caller decides through running whether
// an open state is still believable.
Result<ordered_json> Store::Trace(const Scope& scope, bool running) {
  std::lock_guard lock(mu_);
  std::string run_dir;
  PLUVO_ASSIGN_OR_RETURN(ordered_json manifest, ReadManifestLocked(scope, &run_dir));
  if (!running && manifest.value("state", std::string()) == "recording") {
    manifest["state"] = "partial";
    manifest["reason"] = "capture_interrupted";
  }
  ordered_json out;
  out["manifest"] = std::move(manifest);
  // A missing or unparsable summary gives an empty one marked partial, so the reader finds the
  // requests and tools lists either way.
  Result<std::string> summary = BoundedRead(filepath::Join(run_dir, "summary.json"), kSummaryLimit);
  ordered_json summary_doc = summary.ok() ? ordered_json::parse(*summary, nullptr, false)
                                          : ordered_json(ordered_json::value_t::discarded);
  if (summary_doc.is_discarded()) {
    summary_doc = ordered_json{{"requests", ordered_json::array()},
                               {"tools", ordered_json::array()},
                               {"partial", true},
                               {"reason", "summary_unavailable"}};
  }
  out["summary"] = std::move(summary_doc);
  Result<std::string> retries = BoundedRead(filepath::Join(run_dir, "retries.json"), kRetriesLimit);
  if (retries.ok()) ApplyRetryCapture(out, *retries, scope.run_id, running);
  // Start-up data is optional: if it is missing, unreadable or of another schema version, the
  // answer has no startup member.
  Result<std::string> startup = BoundedRead(filepath::Join(run_dir, "startup.json"), kStartupLimit);
  if (startup.ok()) {
    ordered_json doc = ordered_json::parse(*startup, nullptr, false);
    if (doc.is_object() && doc.value("schemaVersion", 0) == 1) {
      // Does what the recorder's final snapshot does, for a run whose recorder never got to write
      // one.
      if (!running && doc.contains("phases") && doc["phases"].is_array()) {
        bool interrupted = false;
        for (ordered_json& phase : doc["phases"]) {
          if (phase.is_object() && phase.value("state", std::string()) == "running") {
            phase["state"] = "interrupted";
            interrupted = true;
          }
        }
        if (interrupted) doc["partial"] = true;
      }
      out["startup"] = std::move(doc);
    }
  }
  return out;
}

// Reads one body of a run, sanitising it again on the way out, as the file may come from the
// capture writer and not from Start.
Result<Body> Store::GetBody(const Scope& scope, std::string_view body_id) {
  std::lock_guard lock(mu_);
  std::string run_dir;
  PLUVO_TRY(ReadManifestLocked(scope, &run_dir).error());
  // Must come before the id is joined into a path.
  if (!ValidBodyID(body_id)) return Invalid("body id");
  const std::string bodies = filepath::Join(run_dir, "bodies");
  struct stat st {};
  if (::lstat(bodies.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Invalid("no bodies");
  PLUVO_ASSIGN_OR_RETURN(
      std::string bytes,
      BoundedRead(filepath::Join(bodies, std::string(body_id) + ".json"), kMaxBodyFileBytes));
  BodyFile file;
  json::DecodeOptions options;
  options.allow_unknown_fields = true;
  // The id inside must match the one asked for, so a body copied under another file name is
  // refused.
  if (json::UnmarshalComplete(bytes, &file, options) || file.id != body_id ||
      file.content.empty()) {
    return Invalid("body file does not hold this body");
  }
  // The content's own bytes, so numbers keep their literal text.
  SanitizedBody sanitized = SanitizeBody(file.content.text(), "", kMaxBodyBytes);
  Body body{.id = std::string(body_id),
            .kind = std::move(file.kind),
            .content_json = std::move(sanitized.json),
            .truncated = file.truncated || sanitized.shortened,
            .omitted = std::move(file.omitted)};
  // True whatever the file says, because the content has just been through the sanitiser.
  body.redacted = true;
  return body;
}

// Returns up to limit complete lines from offset, with the offset to ask for next. With three
// lines of 10 bytes each, line feeds included, and a limit of 2, the first call gives next_offset
// 20 and has_more; a call at 20 gives the third line and 30. A trace not written yet is an empty
// page, not an error.
Result<EventsPage> Store::Events(const Scope& scope, int64_t offset, int limit) {
  std::lock_guard lock(mu_);
  std::string run_dir;
  PLUVO_TRY(ReadManifestLocked(scope, &run_dir).error());
  if (offset < 0 || offset > kMaxTraceBytes || limit < 1 || limit > kMaxEventLimit) {
    return Invalid("offset or limit out of range");
  }
  const std::string path = filepath::Join(run_dir, "trace.jsonl");
  EventsPage page{.next_offset = offset};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return page;
    return Invalid("cannot look at the trace");
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxTraceBytes || st.st_size < offset) {
    return Invalid("the trace is not readable at this offset");
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return Invalid("the trace changed while it was opened");
  }
  // The byte before the offset must end a line; otherwise the page would begin in the middle of
  // one.
  if (offset > 0) {
    char before = 0;
    if (::pread(fd.get(), &before, 1, offset - 1) != 1 || before != '\n') {
      return Invalid("the offset is not at the start of a line");
    }
  }
  std::string buffer(kEventBuffer, '\0');
  int64_t at = offset;
  while (true) {
    const ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Invalid("cannot read the trace");
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    bool progressed = false;
    while (start < chunk.size()) {
      const size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      const std::string_view line = chunk.substr(start, nl - start);
      // Tested only when a further complete line was found, so has_more is never set for a line
      // still being written.
      if (static_cast<int>(page.lines.size()) == limit) {
        page.has_more = true;
        return page;
      }
      if (!nlohmann::json::accept(line)) return Invalid("a trace line is not JSON");
      page.lines.emplace_back(line);
      start = nl + 1;
      // Counted from the file offset of the chunk, one past the line feed.
      page.next_offset = at + static_cast<int64_t>(start);
      progressed = true;
    }
    // Without a complete line there are two cases: a full buffer means that the line cannot fit, a
    // shorter read that its end is not written yet. In the second case next_offset stays at its
    // start, for a later call.
    if (!progressed) {
      // No line feed in a full buffer: a line longer than the buffer.
      if (chunk.size() == buffer.size()) return Invalid("a trace line is too long");
      break;  // the last line is not complete yet
    }
    // Goes back to the start of the unfinished line, so the next read has it whole. If the last
    // line feed of a first chunk of 65536 bytes is at 65000, reading goes on at 65001.
    at = page.next_offset;
  }
  return page;
}

// Stops what needs the settings, so no capture starts any more. Captures under way can still
// finish, and recorded runs can still be read.
void Store::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

// The engine's way into StartCaptureWithStartup, with its loose ids and JSON info turned into a
// Scope and text values.
Result<StartupCapture> Store::StartStartup(
    std::string_view project_id, std::string_view session_id, std::string_view run_id,
    const ::pluvo::service::agentapp::engine::DiagnosticsInfo& info) {
  return StartCaptureWithStartup(
      Scope{std::string(project_id), std::string(session_id), std::string(run_id)},
      InfoFromEngine(info));
}

// The same bridge for the prompt, which must follow StartStartup for the same ids: without that
// run's manifest it fails as not recorded.
Error Store::AttachPrompt(std::string_view project_id, std::string_view session_id,
                          std::string_view run_id,
                          const std::vector<agent::PromptSegment>& segments,
                          std::string_view digest, int64_t total_bytes,
                          const ::pluvo::service::agentapp::engine::DiagnosticsInfo& info,
                          const std::vector<std::string>& secrets) {
  agent::PromptPlan plan{
      .segments = segments, .digest = std::string(digest), .total_bytes = total_bytes};
  return AttachPromptPlan(
      Scope{std::string(project_id), std::string(session_id), std::string(run_id)}, plan,
      InfoFromEngine(info), secrets);
}

}  // namespace pluvo::service::agentdebug
