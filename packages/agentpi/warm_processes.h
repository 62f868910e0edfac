// WarmProcesses: pi processes kept alive between the runs of a session, so that the session's
// next run skips pi's start and the first connection of its managed servers. An entry belongs
// to one pi session and carries the launch key of the command line and environment pi was
// started with; a run takes it only with the same launch key and while the session file is as
// the last run left it, and hands it its own servers, policy and run variables. At most
// max_idle processes wait (the longest idle is closed first) and none longer than idle_timeout.
//
//   auto warm = WarmProcesses::New({.max_idle = 4, .idle_timeout = std::chrono::minutes(10)});
//   config.warm = warm;  // each Engine run of a session then parks and takes its pi
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/agentpi/rpc_client.h"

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
  FileStamp session_stamp;  // when the process was parked
  // The run variables the last run gave pi, unset by the next run that has none of them.
  std::vector<std::string> bound_names;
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
  // session that does not fit is closed.
  std::optional<WarmProcess> Take(const std::string& pi_session, const std::string& launch_key);
  // Keeps the process for the session's next run; closes a process the session had parked
  // before and, over the bound, the longest idle one.
  void Park(const std::string& pi_session, WarmProcess process);
  // Ends the session's parked process, if any, at once: its session is gone, and its slot
  // is free for another.
  void Discard(const std::string& pi_session);
  size_t Idle();

 private:
  explicit WarmProcesses(Options options);
  void ReapLoop();
  // Hands the client to the reaper to close; closing waits for pi to leave.
  void CloseLater(std::shared_ptr<RPCClient> client);

  struct Parked {
    WarmProcess process;
    std::chrono::steady_clock::time_point since;
  };

  Options options_;  // max_idle is 0 when the reaper could not start
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Parked> parked_;
  std::vector<std::shared_ptr<RPCClient>> closing_;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace pluvo::agentpi
