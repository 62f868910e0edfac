#include "packages/runtime/gittool/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::gittool {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in micromamba: "create" succeeds only for channels containing "good" and then
// writes a git that reports the version in the file "version" (2.55.0 when absent); "run"
// starts that git. Every call is appended to "calls", the environment of a create to
// "create.env".
class StandInMicromamba {
 public:
  StandInMicromamba() {
    std::ofstream(path())
        << "#!/bin/sh\n"
           "d="
        << dir_.path()
        << "\n"
           "echo \"$*\" >> $d/calls\n"
           "if [ \"$2\" = run ]; then p=$4; shift 5; exec \"$p/bin/git\" \"$@\"; fi\n"
           "env > $d/create.env\n"
           "case \"$8\" in *good*) ;; *) echo 'channel unreachable' >&2; exit 1;; esac\n"
           "v=$(cat $d/version 2>/dev/null || echo 2.55.0)\n"
           "mkdir -p \"$5/bin\"\n"
           "printf '#!/bin/sh\\necho \"git version %s\"\\n' \"$v\" > \"$5/bin/git\"\n"
           "chmod 755 \"$5/bin/git\"\n"
           "echo 'linked git'\n";
    ::chmod(path().c_str(), 0755);
  }
  std::string path() const { return dir_.Join("micromamba"); }
  std::vector<std::string> Creates() const {
    std::vector<std::string> creates;
    for (const std::string& call : Lines(ReadText(dir_.Join("calls")))) {
      if (call.find(" create ") != std::string::npos) creates.push_back(call);
    }
    return creates;
  }
  std::string CreateEnv() const { return ReadText(dir_.Join("create.env")); }
  void SetVersion(const std::string& v) const { std::ofstream(dir_.Join("version")) << v; }
  void Reset() const {
    fs::remove(dir_.Join("calls"));
    fs::remove(dir_.Join("version"));
  }

 private:
  testsupport::TempDir dir_;
};

class ManagedGitTest : public ::testing::Test {
 protected:
  Manager NewManager() {
    return Manager({.engines = &engines_, .micromamba_binary = micromamba_.path()});
  }
  std::string Prefix() const {
    return root_.Join("engines/git/2.55.0/" + std::string(engines::kHostOS) + "/" +
                      std::string(engines::kHostArch));
  }

  testsupport::TempDir root_;
  engines::Manager engines_{{.root = root_.path()}};
  StandInMicromamba micromamba_;
};

TEST_F(ManagedGitTest, InstallsFromTheFirstChannelThatWorksAndReusesIt) {
  Manager manager = NewManager();
  std::string out;
  Result<Runner> git = manager.Resolve(Context::Background(), {},
                                       {" https://bad.example/c", "https://good.example/c/"}, false,
                                       [&](std::string_view d) { out.append(d); });
  PLUVO_ASSERT_OK(git);
  EXPECT_EQ(git->executable(), micromamba_.path());
  EXPECT_THAT(git->prefix_args(), ElementsAre("--no-rc", "run", "--prefix", Prefix(), "git"));
  EXPECT_EQ(git->environment().at("MAMBA_ROOT_PREFIX"), root_.Join("cache/micromamba"));
  EXPECT_EQ(out,
            "正在下载并安装 Git 2.55.0\nchannel unreachable\nlinked git\nGit 2.55.0 安装完成\n");
  EXPECT_THAT(micromamba_.Creates(),
              ElementsAre("--no-rc create --yes --prefix " + Prefix() +
                              " --override-channels --channel https://bad.example/c git=2.55.0",
                          "--no-rc create --yes --prefix " + Prefix() +
                              " --override-channels --channel https://good.example/c git=2.55.0"));
  // Package checksums are verified, and nothing of the server's environment leaks in.
  EXPECT_THAT(micromamba_.CreateEnv(), HasSubstr("MAMBA_SAFETY_CHECKS=enabled\n"));
  EXPECT_THAT(micromamba_.CreateEnv(), HasSubstr("MAMBA_EXTRA_SAFETY_CHECKS=true\n"));
  EXPECT_THAT(micromamba_.CreateEnv(),
              HasSubstr("MAMBA_ROOT_PREFIX=" + root_.Join("cache/micromamba") + "\n"));
  const std::string digest = crypto::Sha256Hex(ReadText(Prefix() + "/bin/git"));
  EXPECT_EQ(ReadText(Prefix() + "/receipt.json"),
            "{\n  \"engine\": \"git\",\n  \"version\": \"2.55.0\",\n  \"platform\": \"" +
                std::string(engines::kHostOS) + "/" + std::string(engines::kHostArch) +
                "\",\n  \"micromambaVersion\": \"2.8.1-0\",\n  \"gitBinarySHA256\": \"" + digest +
                "\",\n  \"installationSource\": \"https://good.example/c\"\n}\n");

  std::string version;
  PLUVO_ASSERT_OK(git->Run(
      Context::Background(), "", {"--version"},
      [&](std::string_view d) {
        version.append(d);
        return Error();
      },
      nullptr));
  EXPECT_EQ(version, "git version 2.55.0\n");

  micromamba_.Reset();
  out.clear();
  PLUVO_ASSERT_OK(manager.Resolve(Context::Background(), {}, {"https://good.example/c"}, false,
                                  [&](std::string_view d) { out.append(d); }));
  EXPECT_EQ(out, "Git 2.55.0 已就绪\n");
  EXPECT_THAT(micromamba_.Creates(), ::testing::IsEmpty());
}

TEST_F(ManagedGitTest, ReceiptChangesThatLeadToAReinstallation) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool reinstalls;
  };
  auto edit_receipt = [&](const std::string& from, const std::string& to) {
    std::string text = ReadText(Prefix() + "/receipt.json");
    text.replace(text.find(from), from.size(), to);
    std::ofstream(Prefix() + "/receipt.json") << text;
  };
  const Case cases[] = {
      {"other source", [&] { edit_receipt("https://good.example/c", "https://good.example/d"); },
       false},
      {"other micromamba", [&] { edit_receipt("2.8.1-0", "2.8.0-0"); }, true},
      {"changed executable", [&] { std::ofstream(Prefix() + "/bin/git", std::ios::app) << "#\n"; },
       true},
      {"no receipt", [&] { fs::remove(Prefix() + "/receipt.json"); }, true},
  };
  Manager manager = NewManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLUVO_ASSERT_OK(
        manager.Resolve(Context::Background(), {}, {"https://good.example/c"}, false, nullptr));
    micromamba_.Reset();
    c.change();
    PLUVO_ASSERT_OK(
        manager.Resolve(Context::Background(), {}, {"https://good.example/c"}, false, nullptr));
    EXPECT_EQ(micromamba_.Creates().size(), c.reinstalls ? 1u : 0u);
  }
}

TEST_F(ManagedGitTest, FailuresNameEveryChannelAndLeaveNoPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> channels;
    bool fallback;
    const char* version;
    std::vector<std::string> tried;  // channels micromamba was asked for
    std::vector<std::string> in_error;
    const char* not_in_error;
  };
  const Case cases[] = {
      {"no channels", {}, false, "", {}, {"Git 下载地址为空"}, ""},
      {"trailing slash tried once, official last",
       {"https://bad.example/m/", "https://bad.example/m", " "},
       true,
       "",
       {"https://bad.example/m", "https://conda.anaconda.org/conda-forge"},
       {"install managed Git 2.55.0: https://bad.example/m: process exited with code 1",
        "https://conda.anaconda.org/conda-forge: process exited"},
       ""},
      {"another version",
       {"https://good.example/c"},
       false,
       "2.55.1",
       {"https://good.example/c"},
       {"https://good.example/c: installed Git reported unexpected version \"git version "
        "2.55.1\""},
       ""},
      {"plain http and credentials refused",
       {"http://good.example/c", "https://user:hunter2@good.example/c"},
       false,
       "",
       {},
       {"http://good.example/c: Git channel must use an HTTPS URL without embedded credentials",
        "https://good.example/c: Git channel must use"},
       "hunter2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    micromamba_.Reset();
    if (*c.version) micromamba_.SetVersion(c.version);
    Result<Runner> git =
        NewManager().Resolve(Context::Background(), {}, c.channels, c.fallback, nullptr);
    ASSERT_FALSE(git.ok());
    for (const std::string& part : c.in_error) EXPECT_THAT(git.error().Message(), HasSubstr(part));
    if (*c.not_in_error) {
      EXPECT_THAT(git.error().Message(), Not(HasSubstr(c.not_in_error)));
    }
    std::vector<std::string> tried;
    for (const std::string& call : micromamba_.Creates()) {
      const size_t from = call.find("--channel ") + 10;
      tried.push_back(call.substr(from, call.find(" git=") - from));
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_FALSE(fs::exists(Prefix()));
  }
}

TEST(GitManager, ConfiguredGitAndMissingRoot) {
  Result<Runner> found =
      Manager({.git_binary = " git "}).Resolve(Context::Background(), {}, {}, false, nullptr);
  PLUVO_ASSERT_OK(found);
  EXPECT_TRUE(filepath::IsAbs(found->executable()));
  EXPECT_EQ(filepath::Base(found->executable()), "git");
  EXPECT_TRUE(found->prefix_args().empty());

  Result<Runner> missing = Manager({.git_binary = "no-such-git-x"})
                               .Resolve(Context::Background(), {}, {}, true, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("configured git binary \"no-such-git-x\": "));

  engines::Manager rootless({});
  Result<Runner> no_root =
      Manager({.engines = &rootless}).Resolve(Context::Background(), {}, {}, true, nullptr);
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().Message(), "managed Git engine root is required");
}

TEST(GitRunner, NeverPromptsAndSpeaksEnglish) {
  // /bin/sh -c prints what git would receive: its arguments after the prefix, and its
  // environment.
  Runner shell("/bin/sh", {"-c", "printf '%s\\n' \"$@\"; env", "sh"},
               {{"GIT_TERMINAL_PROMPT", "1"}, {"LANG", "zh_CN.UTF-8"}, {"EXTRA", "kept"}});
  std::string out;
  PLUVO_ASSERT_OK(shell.Run(
      Context::Background(), "", {"fetch", "origin"},
      [&](std::string_view d) {
        out.append(d);
        return Error();
      },
      nullptr));
  EXPECT_THAT(out, ::testing::StartsWith("-c\ncredential.helper=\n-c\nhttp.lowSpeedLimit=1\n-c\n"
                                         "http.lowSpeedTime=60\nfetch\norigin\n"));
  for (const char* line : {"GIT_TERMINAL_PROMPT=0\n", "GCM_INTERACTIVE=Never\n", "LC_ALL=C\n",
                           "LANG=C\n", "EXTRA=kept\n"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  EXPECT_EQ(shell.CommandFor("", {}, kRunLimit).timeout, std::chrono::minutes(30));
}

TEST(GitRunner, ProbesARealRepository) {
  testsupport::TempDir dir;
  const std::string bare = dir.Join("repo.git");
  ASSERT_EQ(std::system(("git init -q --bare " + bare + " && git -C " + dir.path() +
                         " init -q work && cd " + dir.Join("work") +
                         " && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one"
                         " && git push -q " +
                         bare +
                         " HEAD:refs/heads/main 2>/dev/null"
                         " && git -C " +
                         bare + " symbolic-ref HEAD refs/heads/main")
                            .c_str()),
            0);
  Runner git("/usr/bin/git");
  PLUVO_EXPECT_OK(git.Probe(Context::Background(), bare, nullptr));
  std::string err_text;
  Error missing =
      git.Probe(Context::Background(), dir.Join("missing.git"), [&](std::string_view d) {
        err_text.append(d);
        return Error();
      });
  EXPECT_TRUE(missing);
  EXPECT_THAT(err_text, HasSubstr("does not appear to be a git repository"));
}

TEST(GitChannels, TrimmedUniqueOfficialLast) {
  EXPECT_THAT(internal::ChannelList({" https://m.example/c// ", "https://m.example/c", "",
                                     "https://conda.anaconda.org/conda-forge/"},
                                    true),
              ElementsAre("https://m.example/c", "https://conda.anaconda.org/conda-forge"));
  EXPECT_THAT(internal::ChannelList({"https://m.example/c"}, true),
              ElementsAre("https://m.example/c", "https://conda.anaconda.org/conda-forge"));
  EXPECT_THAT(internal::ChannelList({" / "}, false), ::testing::IsEmpty());
}

}  // namespace
}  // namespace pluvo::runtime::gittool
