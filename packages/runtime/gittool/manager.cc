#include "packages/runtime/gittool/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/url.h"
#include "packages/base/write_all.h"
#include "packages/runtime/runner/runner.h"

namespace pluvo::runtime::gittool {
namespace {

std::string PlatformText(const ManagerOptions& o) { return o.os + "/" + o.arch; }

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The git executable inside the prefix, or empty.
std::string FindExecutable(const std::string& prefix, const std::string& os) {
  std::vector<std::string> candidates = {"bin/git"};
  if (os == "windows") {
    candidates = {"Library/mingw64/bin/git.exe", "Library/bin/git.exe", "bin/git.exe",
                  "cmd/git.exe"};
  }
  for (const std::string& candidate : candidates) {
    std::string path = filepath::Join(prefix, candidate);
    if (IsRegularFile(path)) return path;
  }
  return "";
}

bool ValidPrefix(const ManagerOptions& o, const std::string& prefix) {
  const std::optional<std::map<std::string, std::string>> receipt =
      engines::ReadReceiptText(filepath::Join(prefix, "receipt.json"));
  if (!receipt) return false;
  auto text = [&](const char* key) {
    auto it = receipt->find(key);
    return it != receipt->end() ? it->second : std::string();
  };
  if (text("engine") != "git" || text("version") != kGitVersion ||
      text("platform") != PlatformText(o) || text("micromambaVersion") != o.micromamba.version ||
      text("gitBinarySHA256").size() != 64) {
    return false;
  }
  const std::string executable = FindExecutable(prefix, o.os);
  if (executable.empty()) return false;
  Result<std::string> digest = engines::FileSHA256(executable);
  return digest.ok() && *digest == text("gitBinarySHA256");
}

// The managed directory below engines/git only, never anything above it.
Error RemovePrefix(const std::string& root, const std::string& prefix) {
  const std::string base = filepath::Join(root, "engines", "git");
  Result<std::string> rel = filepath::Rel(base, prefix);
  if (!rel.ok() || *rel == "." || *rel == ".." || filepath::IsAbs(*rel) ||
      strings::HasPrefix(*rel, "../")) {
    return Errorf("managed Git path escapes engine root: %s", prefix);
  }
  std::error_code ec;
  std::filesystem::remove_all(prefix, ec);
  if (ec) return Errorf("reset managed Git directory: %w", SysError("remove", prefix, ec.value()));
  return Error();
}

Error WriteReceipt(const ManagerOptions& o, const std::string& prefix, const std::string& digest,
                   const std::string& channel) {
  nlohmann::ordered_json receipt;
  receipt["engine"] = "git";
  receipt["version"] = kGitVersion;
  receipt["platform"] = PlatformText(o);
  receipt["micromambaVersion"] = o.micromamba.version;
  receipt["gitBinarySHA256"] = digest;
  receipt["installationSource"] = channel;
  const std::string bytes = receipt.dump(2) + "\n";
  std::string temp = filepath::Join(prefix, ".receipt-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Errorf("create managed Git receipt: %w", SysError("create", temp, errno));
  OnExit remove([&temp] { ::unlink(temp.c_str()); });
  Error err;
  if (::fchmod(fd, 0600) != 0) {
    err = Errorf("create managed Git receipt: %w", SysError("chmod", temp, errno));
  } else if (int code = WriteAll(fd, bytes)) {
    err = Errorf("write managed Git receipt: %w", SysError("write", temp, code));
  }
  if (::close(fd) != 0 && !err) {
    err = Errorf("close managed Git receipt: %w", SysError("close", temp, errno));
  }
  if (err) return err;
  if (::rename(temp.c_str(), filepath::Join(prefix, "receipt.json").c_str()) != 0) {
    return Errorf("install managed Git receipt: %w", SysError("rename", temp, errno));
  }
  return Error();
}

// Channels are fetched like engine assets: over HTTPS and without credentials in the address.
bool SafeChannel(const std::string& channel) {
  Result<URL> url = ParseURL(channel);
  return url.ok() && strings::HasPrefix(channel, "https:") && !url->host.empty() &&
         !url->user.has_value();
}

runner::OutputSink OutputSinkOf(const engines::Output& output) {
  if (!output) return nullptr;
  return [output](std::string_view data) {
    output(data);
    return Error();
  };
}

}  // namespace

namespace internal {

std::vector<std::string> ChannelList(const std::vector<std::string>& channels,
                                     bool allow_official_fallback) {
  std::vector<std::string> list;
  auto add = [&](std::string channel) {
    if (!channel.empty() && std::find(list.begin(), list.end(), channel) == list.end()) {
      list.push_back(std::move(channel));
    }
  };
  for (const std::string& channel : channels) {
    add(std::string(strings::TrimRight(strings::TrimSpace(channel), "/")));
  }
  if (allow_official_fallback) add(std::string(kOfficialChannel));
  return list;
}

}  // namespace internal

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (options_.os.empty()) options_.os = engines::kHostOS;
  if (options_.arch.empty()) options_.arch = engines::kHostArch;
  if (!options_.run_command) options_.run_command = &runner::Run;
}

Result<Runner> Manager::Resolve(const Context& ctx,
                                const std::vector<std::string>& micromamba_base_urls,
                                const std::vector<std::string>& channels,
                                bool allow_official_fallback, const engines::Output& output) {
  const std::string configured(strings::TrimSpace(options_.git_binary));
  if (!configured.empty()) {
    Result<std::string> found = engines::LookPath(configured);
    if (!found.ok()) return Errorf("configured git binary %q: %w", configured, found.error());
    Result<std::string> absolute = filepath::Abs(*found);
    if (!absolute.ok()) return Errorf("resolve configured git binary: %w", absolute.error());
    return Runner(*absolute, {}, {}, options_.run_command);
  }

  if (options_.engines == nullptr || strings::TrimSpace(options_.engines->root()).empty()) {
    return Error("managed Git engine root is required");
  }
  const std::string root = options_.engines->root();
  Result<std::string> micromamba = options_.engines->ResolveWithBaseURLsAndOutputPolicy(
      ctx, options_.micromamba, options_.micromamba_binary, micromamba_base_urls,
      allow_official_fallback, output);
  if (!micromamba.ok()) return Errorf("prepare Git installer: %w", micromamba.error());

  const std::string prefix =
      filepath::Join(root, "engines", "git", kGitVersion, options_.os, options_.arch);
  const std::map<std::string, std::string> mamba_env = {
      {"MAMBA_ROOT_PREFIX", filepath::Join(root, "cache", "micromamba")}};
  const Runner git(*micromamba, {"--no-rc", "run", "--prefix", prefix, "git"}, mamba_env,
                   options_.run_command);
  auto say = [&](const std::string& line) {
    if (output) output(line + "\n");
  };

  std::lock_guard lock(mu_);
  if (ValidPrefix(options_, prefix)) {
    say(Sprintf("Git %s 已就绪", kGitVersion));
    return git;
  }
  const std::vector<std::string> list = internal::ChannelList(channels, allow_official_fallback);
  if (list.empty()) return Error("Git 下载地址为空");
  if (Error err = MkdirAll(filepath::Dir(prefix), 0700)) {
    return Errorf("create managed Git directory: %w", err);
  }
  say(Sprintf("正在下载并安装 Git %s", kGitVersion));

  std::vector<Error> failures;
  for (const std::string& channel : list) {
    PLUVO_TRY(RemovePrefix(root, prefix));
    if (!SafeChannel(channel)) {
      failures.push_back(
          Errorf("%s: Git channel must use an HTTPS URL without embedded credentials",
                 httpclient::RedactURL(channel)));
      continue;
    }
    runner::Command create{.executable = *micromamba,
                           .args = {"--no-rc", "create", "--yes", "--prefix", prefix,
                                    "--override-channels", "--channel", channel},
                           .env = mamba_env};
    if (options_.os == "windows" && options_.arch == "arm64") {
      create.args.insert(create.args.end(), {"--platform", "win-64"});
    }
    create.args.push_back("git=" + std::string(kGitVersion));
    // Packages are verified against their recorded checksums, whatever a user's settings say.
    create.env["MAMBA_SAFETY_CHECKS"] = "enabled";
    create.env["MAMBA_EXTRA_SAFETY_CHECKS"] = "true";
    runner::OutputSink sink = OutputSinkOf(output);
    if (Error err =
            options_.run_command(ctx, create, {.stdout_sink = sink, .stderr_sink = sink}).second) {
      failures.push_back(Errorf("%s: %w", channel, err));
      continue;
    }

    std::string out, err_text;
    Error ran = git.Run(
        ctx, "", {"--version"},
        [&](std::string_view d) {
          out.append(d);
          return Error();
        },
        [&](std::string_view d) {
          err_text.append(d);
          return Error();
        });
    if (ran) {
      failures.push_back(
          Errorf("%s: %w", channel,
                 Errorf("run installed Git: %w: %s", ran, strings::TrimSpace(err_text))));
      continue;
    }
    const std::string reported(strings::TrimSpace(out));
    if (!strings::HasPrefix(reported, "git version " + std::string(kGitVersion))) {
      failures.push_back(Errorf("%s: %w", channel,
                                Errorf("installed Git reported unexpected version %q", reported)));
      continue;
    }
    const std::string executable = FindExecutable(prefix, options_.os);
    if (executable.empty()) {
      failures.push_back(
          Errorf("%s: %w", channel, Errorf("managed Git executable is missing below %s", prefix)));
      continue;
    }
    Result<std::string> digest = engines::FileSHA256(executable);
    if (!digest.ok()) {
      failures.push_back(Errorf("%s: hash installed Git: %w", channel, digest.error()));
      continue;
    }
    PLUVO_TRY(WriteReceipt(options_, prefix, *digest, channel));
    say(Sprintf("Git %s 安装完成", kGitVersion));
    return git;
  }
  (void)RemovePrefix(root, prefix);
  return Errorf("install managed Git %s: %w", kGitVersion, Join(failures));
}

}  // namespace pluvo::runtime::gittool
