// Helpers of the install tests: files read whole, shell lines run for their output, and the
// progress and log lines an operation's callbacks received.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/strings.h"
#include "packages/runtime/install/project_operations.h"
#include "packages/runtime/records/installation.h"

namespace pluvo::runtime::install::test {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The output of a shell line that must succeed, blanks trimmed.
inline std::string Shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << line;
  return std::string(strings::TrimSpace(out));
}

// A Git repository with one commit of app.py; returns the commit id.
inline std::string MakeGitRepository(const std::string& dir) {
  const std::string git = "git -C '" + dir + "' -c user.name=t -c user.email=t@e ";
  Shell("git init -q -b main '" + dir + "'");
  WriteText(dir + "/app.py", "print(1)\n");
  WriteText(dir + "/.tool-versions", "python 3.12\n");
  Shell(git + "add -A && " + git + "commit -q -m one");
  return Shell(git + "rev-parse HEAD");
}

// What the callbacks of one run received.
struct Observed {
  std::mutex mu;
  std::vector<std::string> progress;
  std::vector<records::InstallationLogEntry> logs;

  InstallationReporter Progress() {
    return [this](const records::InstallationProgress& p) {
      std::lock_guard lock(mu);
      progress.push_back(p.message);
    };
  }
  records::InstallationLogReporter Log() {
    return [this](records::InstallationLogEntry e) {
      std::lock_guard lock(mu);
      logs.push_back(std::move(e));
    };
  }
  bool Logged(std::string_view message) {
    std::lock_guard lock(mu);
    for (const auto& e : logs) {
      if (e.message == message) return true;
    }
    return false;
  }
};

}  // namespace pluvo::runtime::install::test
