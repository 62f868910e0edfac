// The marketplace service: jobs, their runner and the install steps.
#include "packages/commercialruntime/marketplace/marketplace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::commercialruntime::marketplace {

// Held in a function-local static, so the error Install returns and the one Run tests with Is are
// the same object.
const Error& ErrLocalPackageExists() {
  static const Error err = Sentinel("local package already exists", ErrorKind::kConflict);
  return err;
}

namespace {

constexpr std::string_view kInvalidIDs = "技能包标识无效";
constexpr std::string_view kBusy = "请等待当前技能包安装完成，或先取消安装";
constexpr std::string_view kClosed = "工作区已关闭";
constexpr std::string_view kNoJob = "安装任务不存在";

// True while a job's runner is still at work. StartJob admits no new job while one in the list has
// such a status.
bool ActiveStatus(std::string_view status) {
  return status == "downloading" || status == "verifying" || status == "installing";
}

// The spool file of one download: closed and removed on every way out.
class SpoolFile {
 public:
  // Closes the descriptor first, then removes the file. path_ stays empty when Create failed, so
  // nothing is unlinked then.
  ~SpoolFile() {
    fd_ = UniqueFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Error Create(const std::string& dir) {
    std::string base = dir;
    if (base.empty()) base = std::filesystem::temp_directory_path().string();
    PLUVO_TRY(MkdirAll(base, 0700));
    // mkstemps writes the random letters over the six X in place, hence the mutable string, and
    // must be told the length of the suffix: ".qvpack" is 7 characters.
    std::string pattern = base + "/pluvo-skill-XXXXXX.qvpack";
    // mkstemps makes the file 0600.
    int fd = ::mkstemps(pattern.data(), 7);
    if (fd < 0) return SysError("create", base, errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = UniqueFd(fd);
    path_ = pattern;
    return Error();
  }
  // Empties the file for another attempt. Both calls are needed: after 100 bytes were written,
  // truncating alone would leave the offset at 100, and the next write would put 100 zero bytes in
  // front of the artifact.
  Error Reset() {
    if (::ftruncate(fd_.get(), 0) != 0) return SysError("truncate", path_, errno);
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return SysError("seek", path_, errno);
    return Error();
  }
  Error Append(std::string_view chunk) {
    if (int code = WriteAll(fd_.get(), chunk)) return SysError("write", path_, code);
    return Error();
  }
  // The file's bytes, read once; the descriptor is closed afterwards.
  Result<std::string> ReadAll(int64_t limit) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return SysError("stat", path_, errno);
    // An empty download is refused as well as one above the limit, so the allocation below is
    // between 1 and limit bytes.
    if (st.st_size <= 0 || st.st_size > limit) return Error("invalid package download size");
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
      // Reads at an explicit offset, so it doesn't matter that Append left the descriptor's
      // position at the end of the file.
      ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the size fstat gave. That sets no errno, so it is
      // reported as EIO.
      if (n <= 0) {
        kolvaneapi::WipeBytes(out);
        return SysError("read", path_, n < 0 ? errno : EIO);
      }
      done += static_cast<size_t>(n);
    }
    fd_ = UniqueFd();
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Zeroes the artifact and the decoded payload when the install steps end.
struct WipeOnExit {
  std::string* artifact;
  Release* release;
  ~WipeOnExit() {
    kolvaneapi::WipeBytes(*artifact);
    kolvaneapi::WipeBytes(release->payload);
  }
};

}  // namespace

// Shared by jobs_ and the runner's closure. The status, error and retained entries in op change
// under mu_. The ids, credential and update flag are set before the runner starts and then stay
// fixed, so Install reads them without the lock.
struct Service::Job {
  Operation op;
  account::Credential credential;
  Context ctx;
  CancelFunc cancel;
  bool update = false;
  std::string installed_release;  // what Existing reported
};

Result<std::unique_ptr<Service>> Service::New(Options options) {
  // decode_update and retained_entries are not checked here because they are optional. Install
  // looks for them when it handles an update.
  if (!options.account || !options.existing || !options.decode || !options.commit ||
      options.maximum_bytes <= 0) {
    return Error("marketplace configuration incomplete");
  }
  PLUVO_ASSIGN_OR_RETURN(kolvaneapi::Client client,
                         kolvaneapi::Client::New(options.base_url, options.http));
  return std::unique_ptr<Service>(new Service(std::move(options), std::move(client)));
}

Service::Service(Options options, kolvaneapi::Client client)
    : options_(std::move(options)), client_(std::move(client)) {
  // The parent of every job's context: cancelling it in Close ends whatever job is running.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Service::~Service() { Close(); }

// Setting closed_ and taking the threads happen under one lock, so a concurrent StartJob either
// sees closed_ or has already stored its runner for joining. The joins come after the lock is
// released, because a runner needs mu_ to settle its job. A second call finds no threads left.
void Service::Close() {
  std::vector<std::thread> runners;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();
    runners.swap(runners_);
  }
  for (std::thread& t : runners) {
    if (t.joinable()) t.join();
  }
}

Result<std::optional<std::vector<kolvaneapi::MarketplacePackage>>> Service::Catalog(
    const Context& ctx) {
  return client_.Catalog(ctx);
}

Error Service::Claim(const Context& ctx, std::string_view package_id) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  return kolvaneapi::CallBound(
      ctx, *options_.account, cred, client_,
      [&](const kolvaneapi::Client& c) { return c.ClaimFree(ctx, package_id); });
}

Result<Operation> Service::Start(const Context& ctx, std::string_view package_id,
                                 std::string_view release_id) {
  return StartJob(ctx, package_id, release_id, false);
}

Result<Operation> Service::StartUpdate(const Context& ctx, std::string_view package_id,
                                       std::string_view release_id) {
  return StartJob(ctx, package_id, release_id, true);
}

Result<Operation> Service::StartJob(const Context& ctx, std::string_view package_id,
                                    std::string_view release_id, bool update) {
  // Checked before the credential is looked up, so a malformed id gets this error even when nobody
  // is signed in.
  if (!kolvaneapi::ValidMarketplaceID(package_id) || !kolvaneapi::ValidMarketplaceID(release_id)) {
    return Error(std::string(kInvalidIDs));
  }
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  // Declared outside the locked block so that old runners are joined after mu_ is released. The
  // returns inside the block all come before the swap, when this vector is still empty; destroying
  // a joinable thread would end the process.
  std::vector<std::thread> finished;
  Operation out;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error(std::string(kClosed));
    for (const std::shared_ptr<Job>& job : jobs_) {
      if (!ActiveStatus(job->op.status)) continue;
      // Repeating the same request returns the running job. A different sign-in, id or mode is
      // told to wait: with an install of acme/rel-1 running, an update to acme/rel-1 is refused.
      if (kolvaneapi::SameSignIn(job->credential, cred) && job->op.package_id == package_id &&
          job->op.release_id == release_id && job->update == update) {
        return job->op;
      }
      return Error(std::string(kBusy));
    }
    PLUVO_ASSIGN_OR_RETURN(std::string id, crypto::RandomHex(16));
    auto job = std::make_shared<Job>();
    // Derived from the service's context and not the caller's, so the job outlives the request
    // that started it.
    auto [job_ctx, job_cancel] = WithTimeout(ctx_, options_.job_timeout);
    job->op = Operation{.id = id,
                        .package_id = std::string(package_id),
                        .release_id = std::string(release_id),
                        .status = "downloading"};
    job->credential = cred;
    job->ctx = job_ctx;
    job->cancel = job_cancel;
    job->update = update;
    // Makes room by dropping the oldest entry: 32 jobs become 31, and the insert brings them back
    // to 32. The dropped job has already ended, as no job is active here.
    if (jobs_.size() >= kMaxOperations) jobs_.resize(kMaxOperations - 1);
    jobs_.insert(jobs_.begin(), job);
    // No job is active now, so every earlier runner has settled its job and is ending.
    finished.swap(runners_);
    // The closure holds its own reference to the job. The raw this stays valid because the
    // destructor joins the runners through Close.
    Result<std::thread> runner = StartThread<std::thread>([this, job] { Run(job); });
    if (!runner.ok()) {
      jobs_.erase(jobs_.begin());
      job_cancel();
      err = Errorf("starting the operation: %w", runner.error());
    } else {
      runners_.push_back(std::move(*runner));
      // Copied while mu_ is held, so the runner can't have changed the job yet and the caller sees
      // "downloading".
      out = job->op;
    }
  }
  for (std::thread& t : finished) {
    if (t.joinable()) t.join();
  }
  if (err) return err;
  return out;
}

// Doesn't look at closed_, so finished jobs can still be read after Close.
Result<std::vector<Operation>> Service::Operations(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  std::lock_guard lock(mu_);
  std::vector<Operation> out;
  for (const std::shared_ptr<Job>& job : jobs_) {
    if (kolvaneapi::SameSignIn(job->credential, cred)) out.push_back(job->op);
  }
  return out;
}

Result<Operation> Service::Cancel(const Context& ctx, std::string_view operation_id) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<Job>& job : jobs_) {
    // A job of another sign-in gets the same answer as an unknown id.
    if (job->op.id != operation_id || !kolvaneapi::SameSignIn(job->credential, cred)) continue;
    // Only signals the context; Run records "cancelled" later, so the returned copy may still say
    // "downloading". A job that is already installing is left to finish its commit.
    if (job->op.status == "downloading" || job->op.status == "verifying") job->cancel();
    return job->op;
  }
  return Error(std::string(kNoJob));
}

// Takes mu_, so a caller must not hold it.
void Service::SetStatus(const std::shared_ptr<Job>& job, std::string_view status) {
  std::lock_guard lock(mu_);
  job->op.status = std::string(status);
}

void Service::Run(const std::shared_ptr<Job>& job) {
  Error err = Install(job);
  std::lock_guard lock(mu_);
  // A finished install counts as succeeded even if its context ended in the meantime.
  if (!err) {
    job->op.status = "succeeded";
  } else {
    job->op.status = "failed";
    job->op.error = "安装失败，请刷新权限后重试。";
    // The context's state is looked at before the error, since an interrupted transfer may surface
    // as some other error. If the deadline passed and the transfer reported a cancellation, the
    // job counts as timed out, not cancelled.
    Error ended = job->ctx.Err();
    if (Is(ended, ErrCanceled()) || (!ended && Is(err, ErrCanceled()))) {
      job->op.status = "cancelled";
      job->op.error.clear();
    } else if (Is(ended, ErrDeadlineExceeded()) || Is(err, ErrDeadlineExceeded())) {
      job->op.error = "安装超时，请重试。";
    } else if (Is(err, account::ErrSignInExpired())) {
      job->op.error = "账号已切换或登录失效，本次安装已停止。";
    } else if (Is(err, kolvaneapi::ErrRejected())) {
      job->op.error = "当前账号没有此版本的安装权限。";
    } else if (Is(err, ErrLocalPackageExists())) {
      job->op.error = "本机已有该技能包，当前内容已保留。";
    }
  }
  // Must follow the ctx.Err() above: cancelling earlier would make each failure look like a
  // cancellation.
  job->cancel();
}

Error Service::Install(const std::shared_ptr<Job>& job) {
  const Context& ctx = job->ctx;
  kolvaneapi::Account& acct = *options_.account;
  PLUVO_ASSIGN_OR_RETURN(Installed installed, options_.existing(ctx, job->op.package_id));
  if (installed.found) {
    // The wanted release is already there, for an install or an update: nothing is downloaded, and
    // only the sign-in is confirmed.
    if (!installed.release_id.empty() && installed.release_id == job->op.release_id) {
      return kolvaneapi::ConfirmSignIn(ctx, acct, job->credential);
    }
    // With rel-0 installed, a plain install of rel-1 stops here and an update to rel-1 goes on. A
    // pack without a release id is not replaced in either mode.
    if (!job->update || installed.release_id.empty()) return ErrLocalPackageExists();
  } else if (job->update) {
    // Nothing to update: an update never installs a pack afresh.
    return Error("package to update is not installed");
  }
  job->installed_release = installed.release_id;

  SpoolFile spool;
  PLUVO_TRY(spool.Create(options_.temp_dir));
  PLUVO_TRY(kolvaneapi::CallBound(
      ctx, acct, job->credential, client_, [&](const kolvaneapi::Client& c) -> Error {
        // A retry after a token refresh starts over.
        PLUVO_TRY(spool.Reset());
        return c.DownloadArtifact(
            ctx, job->op.release_id, [&](std::string_view chunk) { return spool.Append(chunk); },
            options_.maximum_bytes);
      }));
  std::string artifact;
  Release release;
  // Declared after both strings, so it is destroyed before them and wipes whatever they hold on
  // any return below.
  WipeOnExit wipe{&artifact, &release};
  PLUVO_ASSIGN_OR_RETURN(artifact, spool.ReadAll(options_.maximum_bytes));
  SetStatus(job, "verifying");

  const ReleaseRequest requested{
      .package_id = job->op.package_id, .release_id = job->op.release_id, .update = job->update};
  if (job->update && !options_.decode_update) return Error("update decoder unavailable");
  PLUVO_ASSIGN_OR_RETURN(release, job->update ? options_.decode_update(ctx, artifact, requested)
                                              : options_.decode(ctx, artifact, requested));
  // Stops an artifact that decodes well but names another package or release than the job asked
  // for.
  if (release.package_id != job->op.package_id || release.release_id != job->op.release_id) {
    return Error("release identity mismatch");
  }
  release.update = job->update;
  release.previous_release_id = job->installed_release;
  std::vector<std::string> retained;
  if (job->update && options_.retained_entries) {
    PLUVO_ASSIGN_OR_RETURN(retained, options_.retained_entries(ctx, release));
  }
  {
    // The check and the switch to "installing" share one lock with Cancel. Either Cancel came
    // first and the job ends here, or it finds "installing" and leaves the commit alone.
    std::lock_guard lock(mu_);
    PLUVO_TRY(ctx.Err());
    job->op.status = "installing";
    job->op.retained_entries = std::move(retained);
  }
  return acct.WithCredential(job->credential, [&]() -> Error {
    // Close or the time limit may have ended the context since the check above; this is the last
    // look before the commit.
    PLUVO_TRY(ctx.Err());
    return options_.commit(ctx, release);
  });
}

}  // namespace pluvo::commercialruntime::marketplace
