// Shared pieces of the tool host tests: a work directory and a private system temporary
// directory per test (so leftovers of calls can be counted), and calls by method name.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/plugintoolhost/session.h"

namespace pluvo::service::plugintoolhost::testing_support {

// Points TMPDIR at a directory of the test's own for as long as it lives.
class ScopedTmpdir {
 public:
  ScopedTmpdir() : dir_("plugintoolhost-tmp") {
    if (const char* old = ::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }
  // The call and media directories left inside it.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("quorvel-")) names.push_back(std::move(name));
    }
    return names;
  }

 private:
  testsupport::TempDir dir_;
  std::optional<std::string> saved_;
};

inline Result<json::Raw> HostCall(modelplugins::pluginapi::ToolHost& host, std::string_view method,
                                  std::string request, const Context& ctx = Context()) {
  return host.Call(ctx, method, json::Raw(std::move(request)));
}

inline std::string ErrorText(const Result<json::Raw>& result) {
  return result.ok() ? "ok: " + result->text() : result.error().Message();
}

inline void WriteTestFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace pluvo::service::plugintoolhost::testing_support
