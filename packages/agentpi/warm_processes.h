// WarmProcesses: pi processes kept alive between the runs of a session, so that the session's
// next run skips pi's start and the first connection of its managed servers. An entry belongs
// to one pi session and carries the launch key of the command line and environment pi was
// started with; a run takes it only with the same launch key and while the session file is as
// the last run left it, and hands it its own servers, policy and run variables. A pi may also
// be started ahead of a session's first run, on a thread of its own, and waits for that run
// as a kept one does. At most max_idle processes wait or start, together (the longest idle
// is closed first, and a start waits until it has gone), and none waits longer than
// idle_timeout. A run's pi is not counted while the run has it.
//
//   auto warm = WarmProcesses::New({.max_idle = 4, .idle_timeout = std::chrono::minutes(10)});
//   config.warm = warm;  // each Engine run of a session then parks and takes its pi
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/agentpi/rpc_client.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::agentpi {

// What identifies a file's content without reading it: a change by anyone moves one of these.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = -1;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The file's stamp, or none when it cannot be read.
std::optional<FileStamp> StampOf(const std::string& path);

struct WarmProcess {
  std::shared_ptr<RPCClient> client;
  std::string launch_key;
  std::string observation_token;  // the one pi's extension was started with
  std::string session_file;
  // When the process was parked; none while pi has not written the session file.
  std::optional<FileStamp> session_stamp;
  // The run variables the last run gave pi, unset by the next run that has none of them.
  std::vector<std::string> bound_names;
  // Started before any run of its session: no run's servers, policy or variables reached it,
  // and it may hold no message yet.
  bool started_ahead = false;
  // What must outlive the process until a run has used it (the instruction file it was
  // started with); released with the entry.
  std::shared_ptr<void> keep;
};

class WarmProcesses {
 public:
  struct Options {
    size_t max_idle = 4;  // 0 keeps none
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  };
  static std::shared_ptr<WarmProcesses> New(Options options);
  ~WarmProcesses();
  WarmProcesses(const WarmProcesses&) = delete;
  WarmProcesses& operator=(const WarmProcesses&) = delete;

  // The session's parked process when it was started with this launch key, is still
  // running and its session file is unchanged; otherwise none, and a parked process of the
  // session that does not fit is closed. A process being started ahead for the session is
  // waited for first, until ctx ends.
  std::optional<WarmProcess> Take(const Context& ctx, const std::string& pi_session,
                                  const std::string& launch_key);
  using StartFunc = std::function<Result<WarmProcess>(const Context&)>;
  // Runs start on a thread of its own and parks what it gives for the session, marked started
  // ahead, as Park does (over the bound the longest idle is closed); a failed start is logged.
  // Nothing starts (false) when the session has a process parked or starting, or max_idle
  // starts are under way.
  bool StartAhead(const std::string& pi_session, StartFunc start);
  // Keeps the process for the session's next run; closes a process the session had parked
  // before and, over the bound, the longest idle one.
  void Park(const std::string& pi_session, WarmProcess process);
  // Ends the session's parked process, if any, at once: its session is gone, and its slot
  // is free for another. One still starting ahead is ended when its start returns.
  void Discard(const std::string& pi_session);
  size_t Idle();

 private:
  explicit WarmProcesses(Options options);
  void ReapLoop();
  void FinishStart(uint64_t id, const std::string& pi_session, Result<WarmProcess> started);
  // Until the pool, this start included, holds no more than max_idle pi (what is being
  // closed counts until it has left); false when the pool closes meanwhile.
  bool WaitForRoom();
  void JoinFinishedStarters();
  // A process to close, and why: each close is logged, so that a pi that ends before the
  // run it waited for can be traced.
  struct Closing {
    std::shared_ptr<RPCClient> client;
    std::string pi_session;
    std::string_view why;
  };
  // Closes the longest idle processes over the bound; mu_ held.
  void EvictOverBound(std::vector<Closing>* evicted);
  // Hands the processes to the reaper to close; closing waits for pi to leave.
  void CloseLater(std::vector<Closing> closing);
  static void CloseNow(const Closing& closing);

  struct Parked {
    WarmProcess process;
    std::chrono::steady_clock::time_point since;
  };

  Options options_;  // max_idle is 0 when the reaper could not start
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Parked> parked_;
  std::vector<Closing> closing_;
  size_t closing_alive_ = 0;  // handed to the reaper and not yet gone
  bool stopping_ = false;
  std::thread reaper_;

  struct Starting {
    bool discarded = false;  // the session went while its pi was starting
  };
  std::map<std::string, Starting> starting_;
  // Cancelled when the processes close: a start still running gives up.
  Context starts_ctx_;
  CancelFunc cancel_starts_;
  bool starts_closed_ = false;
  std::mutex starters_mu_;  // starters_, finished_starters_, next_starter_
  std::map<uint64_t, std::thread> starters_;
  std::vector<uint64_t> finished_starters_;
  uint64_t next_starter_ = 0;
};

}  // namespace pluvo::agentpi
