// Runs a PostgreSQL client tool as a child process: an exact argument list (no shell), an
// exact environment, standard input and output on given descriptors (else /dev/null) and
// standard error discarded, since the tools' messages may repeat connection details.
// The child leads a process group of its own; when the context ends the group gets
// SIGTERM and, two seconds later, SIGKILL.
//
//   repository::ChildProcess child{.path = "/usr/bin/pg_dump", .args = {"--version"}};
//   child.stdout_fd = out.get();
//   PLUVO_ASSIGN_OR_RETURN(int status, repository::RunChildProcess(ctx, child));
//
// (A small runner of this subsystem's own; the tools need nothing more.)
#pragma once

#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::repository {

struct ChildProcess {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  int stdin_fd = -1;              // -1: /dev/null
  int stdout_fd = -1;             // -1: /dev/null
};

// The exit status of the child. Fails when it cannot start, when a signal ends it, and
// with the context's error when the context ends first (the child is then killed).
[[nodiscard]] Result<int> RunChildProcess(const Context& ctx, const ChildProcess& child);

}  // namespace pluvo::repository
