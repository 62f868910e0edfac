// A plug-in executable for tests: a python3 script in a temporary directory that saves its
// request line to "request.json", then writes the lines of "lines.txt" (its own working
// directory) one by one, reading one host answer after each line that waits for one.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/temp_dir.h"

namespace pluvo::generationengine::pluginrpc::testing {

class FakePlugin {
 public:
  // extra runs after the lines (python, at top level).
  explicit FakePlugin(const std::vector<std::string>& lines, const std::string& extra = "")
      : exe_(dir_.path() + "/plugin") {
    std::ofstream script(exe_);
    script << R"py(#!/usr/bin/python3
import json, os, sys
request = sys.stdin.readline()
open("request.json", "w").write(request)
answers = open("answers.txt", "w")
for line in open("lines.txt"):
    sys.stdout.write(line)
    sys.stdout.flush()
    if '"await":true' in line:
        answers.write(sys.stdin.readline())
        answers.flush()
)py" << extra;
    script.close();
    ::chmod(exe_.c_str(), 0700);
    std::ofstream out(dir_.path() + "/lines.txt");
    for (const std::string& line : lines) {
      if (!line.empty()) out << line << "\n";
    }
  }

  const std::string& executable() const { return exe_; }
  std::string File(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  testsupport::TempDir dir_;
  std::string exe_;
};

}  // namespace pluvo::generationengine::pluginrpc::testing
