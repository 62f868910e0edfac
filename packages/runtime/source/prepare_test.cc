#include "packages/runtime/source/prepare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/gittool/runner.h"

namespace pluvo::runtime::source {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file that cannot be opened reads as "", so a missing file shows up as a content mismatch.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Returns the command's trimmed standard output. A non-zero exit records a failure with the
// command line, but the test goes on; standard error is not captured unless the line redirects it.
std::string Shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << line;
  return std::string(strings::TrimSpace(out));
}

// Gives 0 if the file is missing, which matches none of the modes expected here.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(SourceNpm, PinnedPackagesOnly) {
  struct Case {
    const char* repository;
    const char* ref;
    const char* error;
  };
  // The first three have no usable version: in "@s/p" the '@' belongs to the scope, and "p@" ends
  // right after it. The next three have a version that is not exact in the accepted form, which
  // leaves out ranges, short versions and build suffixes. "Pkg" fails because names must be lower
  // case.
  const Case cases[] = {
      {"npm:@s/p", "", "npm source must pin an exact package version"},
      {"npm:p@", "", "npm source must pin an exact package version"},
      {"npm:p", "", "npm source must pin an exact package version"},
      {"npm:p@^1.2.3", "", "npm package \"p\" must use an exact semver version"},
      {"npm:p@1.2", "", "npm package \"p\" must use an exact semver version"},
      {"npm:p@1.2.3+build", "", "npm package \"p\" must use an exact semver version"},
      {"npm:Pkg@1.2.3", "", "invalid npm package name \"Pkg\""},
      {"npm:p@1.2.3", "main", "ref cannot be used with an npm package source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    testsupport::TempDir dir;
    Result<std::string> revision = Prepare(Context::Background(), c.repository, c.ref,
                                           dir.Join("stage"), {}, nullptr, nullptr);
    ASSERT_FALSE(revision.ok());
    EXPECT_EQ(revision.error().Message(), c.error);
    // A refusal must come before the target directory is created.
    EXPECT_FALSE(fs::exists(dir.Join("stage")));
  }
}

// The written project is one that npm itself accepts: with the packed package unpacked as its
// dependency, npm finds the declared dependency satisfied.
TEST(SourceNpm, ProjectDeclaresThePinnedPackageAsNpmPacksIt) {
  testsupport::TempDir dir;
  WriteText(dir.Join("pkg/package.json"), R"({"name": "@s/p", "version": "1.2.3"})");
  WriteText(dir.Join("pkg/index.js"), "export default 1;\n");
  // npm pack prints the name of the archive it made, which is used below to unpack it.
  const std::string tarball =
      Shell("cd " + dir.Join("pkg") + " && npm pack --silent --pack-destination " + dir.path());
  std::vector<std::string> reports;
  const std::string stage = dir.Join("stage");
  Result<std::string> revision =
      Prepare(Context::Background(), "npm:@s/p@1.2.3", "", stage, {}, nullptr,
              [&](const Progress& p) { reports.push_back(p.message); });
  EXPECT_THAT(revision, testsupport::IsOkAndHolds("@s/p@1.2.3"));
  EXPECT_THAT(reports, ElementsAre("正在准备 npm 包项目"));
  // Compares the exact bytes: sorted keys, an indent of two spaces and a final newline.
  EXPECT_EQ(ReadText(stage + "/package.json"),
            "{\n  \"dependencies\": {\n    \"@s/p\": \"1.2.3\"\n  },\n  \"name\": "
            "\"quorvel-runtime-npm-project\",\n  \"private\": true,\n  \"type\": \"module\"\n}\n");
  EXPECT_EQ(Mode(stage + "/package.json"), 0600);

  fs::create_directories(stage + "/node_modules/@s/p");
  // npm archives put their files under a single top directory, which --strip-components=1 removes
  // so that package.json lands directly in node_modules/@s/p.
  Shell("tar -xzf " + dir.Join(tarball) + " -C " + stage +
        "/node_modules/@s/p --strip-components=1");
  // npm ls exits with an error if a declared dependency is missing or does not fit, so Shell's own
  // check takes part in this test as well.
  EXPECT_THAT(Shell("cd " + stage + " && npm ls --offline --json 2>&1"),
              HasSubstr("\"version\": \"1.2.3\""));
}

TEST(SourceAddress, RemoteOrLocal) {
  // Covers addresses with a scheme, the host form with and without a user, drive letters with
  // either slash, and a blank text that is empty once trimmed. "./dir:with-colon" shows that a
  // colon alone does not make a path remote.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/r.git", true},
      {"ssh://git@example.org/r", true},
      {"git@example.org:team/r.git", true},
      {"example.org:r", true},
      {"C:\\work\\r", false},
      {"c:/work/r", false},
      {"./dir:with-colon", false},
      {"../r", false},
      {" ", false},
      {"/abs/path", false},
      {"relative/dir", false},
  };
  for (const auto& [text, remote] : cases) {
    EXPECT_EQ(internal::IsRemoteGitAddress(text), remote) << text;
  }
  testsupport::TempDir dir;
  EXPECT_FALSE(RequiresGit("npm:p@1.0.0"));
  EXPECT_TRUE(RequiresGit("git@example.org:team/r.git"));
  EXPECT_FALSE(RequiresGit(dir.path()));
  // Nothing exists at this path, so it is left to Git, just as Prepare would do.
  EXPECT_TRUE(RequiresGit(dir.Join("missing")));
}

TEST(SourceLocal, CopiesWithoutGitDirectoriesAndExcludedTrees) {
  testsupport::TempDir dir;
  const std::string src = dir.Join("src");
  WriteText(src + "/app.py", "print(1)\n");
  WriteText(src + "/bin/run.sh", "#!/bin/sh\n");
  ::chmod((src + "/bin/run.sh").c_str(), 0750);
  WriteText(src + "/.git/HEAD", "ref\n");
  // A .git directory is dropped at any depth, while the two entries below must survive: a file
  // whose name merely begins with .git, and a .git that is a file rather than a directory.
  WriteText(src + "/vendor/lib/.git/config", "x\n");
  WriteText(src + "/vendor/lib/.git-keep", "kept\n");
  WriteText(src + "/sub/.git", "gitdir: ../.git/modules/sub\n");
  WriteText(src + "/.runtime/state/runtime.db", "db\n");
  // Shares its leading characters with the excluded ".runtime" but is a different directory, so it
  // must be copied.
  WriteText(src + "/.runtime-other/file", "kept\n");
  const std::string stage = src + "/.runtime/staging/x";  // inside the excluded tree
  std::vector<std::string> reports;
  // The empty string among the excluded trees must be ignored, not treated as a path.
  Result<std::string> revision =
      Prepare(Context::Background(), src, "", stage, {src + "/.runtime", ""}, nullptr,
              [&](const Progress& p) { reports.push_back(p.message); });
  EXPECT_THAT(revision, testsupport::IsOkAndHolds("local"));
  EXPECT_THAT(reports, ElementsAre("正在复制本地目录"));
  std::vector<std::string> copied;
  for (auto it = fs::recursive_directory_iterator(stage); it != fs::end(it); ++it) {
    if (it->is_regular_file()) copied.push_back(fs::relative(it->path(), stage).string());
  }
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(copied.begin(), copied.end());
  EXPECT_THAT(copied, ElementsAre(".runtime-other/file", "app.py", "bin/run.sh", "sub/.git",
                                  "vendor/lib/.git-keep"));
  // The copy is created under the process umask; the usual 022 takes nothing away from 0750.
  EXPECT_EQ(Mode(stage + "/bin/run.sh"), 0750);
  EXPECT_EQ(ReadText(stage + "/sub/.git"), "gitdir: ../.git/modules/sub\n");
}

TEST(SourceLocal, Refusals) {
  // setup receives the source directory, which already exists, and the target path, which does
  // not. error is a substring, because some messages go on with temporary paths.
  struct Case {
    const char* name;
    std::function<void(const std::string& src, const std::string& stage)> setup;
    const char* ref;
    const char* error;
  };
  const Case cases[] = {
      {"link deep in the tree",
       [](const std::string& src, const std::string&) {
         WriteText(src + "/a/b/file", "x");
         // The link points to an existing neighbour, so it is refused for being a link and not for
         // being broken.
         fs::create_symlink("file", src + "/a/b/link");
       },
       "", "symbolic links are not supported: a/b/link"},
      {"destination exists",
       [](const std::string& src, const std::string& stage) {
         // Both sides have a file "f"; the copy must fail on opening the destination instead of
         // replacing "old".
         WriteText(src + "/f", "new");
         WriteText(stage + "/f", "old");
       },
       "", "open "},
      {"fifo",
       [](const std::string& src, const std::string&) { ::mkfifo((src + "/pipe").c_str(), 0600); },
       "", "unsupported local repository file: pipe"},
      {"ref with a local directory", [](const std::string&, const std::string&) {}, "v1",
       "ref cannot be used with a local repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::create_directories(dir.Join("src"));
    c.setup(dir.Join("src"), dir.Join("stage"));
    Result<std::string> revision = Prepare(Context::Background(), dir.Join("src"), c.ref,
                                           dir.Join("stage"), {}, nullptr, nullptr);
    ASSERT_FALSE(revision.ok());
    EXPECT_THAT(revision.error().Message(), HasSubstr(c.error));
  }
  testsupport::TempDir dir;
  WriteText(dir.Join("src/a"), "x");
  // The context is cancelled before the call, so the copy stops before its first file, and the
  // error must still be recognisable as a cancellation.
  auto [canceled, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::string> stopped =
      Prepare(canceled, dir.Join("src"), "", dir.Join("stopped"), {}, nullptr, nullptr);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled()));
  EXPECT_FALSE(fs::exists(dir.Join("stopped/a")));

  // A regular file exists at the path, so the request is refused rather than passed on to Git.
  WriteText(dir.Join("file"), "x");
  Result<std::string> not_dir =
      Prepare(Context::Background(), dir.Join("file"), "", dir.Join("stage"), {}, nullptr, nullptr);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().Message(),
            "local repository \"" + dir.Join("file") + "\" is not a directory");
}

// A bare repository with two commits on main, a lightweight tag, an annotated tag and a branch.
class SourceGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string work = dir_.Join("work");
    // The identity is given on the command line, so commits work on a machine with no git
    // configuration.
    const std::string git = "git -C " + work + " -c user.name=t -c user.email=t@e ";
    Shell("git init -q -b main " + work);
    WriteText(work + "/version.txt", "one\n");
    // v1 is a lightweight tag and names the first commit directly.
    Shell(git + "add -A && " + git + "commit -q -m one && " + git + "tag v1");
    first_ = Shell(git + "rev-parse HEAD");
    WriteText(work + "/version.txt", "two\n");
    // v2 is annotated and has an object id of its own, so resolving it to second_ takes the extra
    // step from tag to commit.
    Shell(git + "commit -q -am two && " + git + "tag -a v2 -m annotated");
    second_ = Shell(git + "rev-parse HEAD");
    // dev starts from the first commit, which gives it a commit that main does not contain.
    Shell(git + "checkout -q -b dev " + first_);
    WriteText(work + "/version.txt", "dev\n");
    Shell(git + "commit -q -am dev");
    dev_ = Shell(git + "rev-parse HEAD");
    // main is checked out again before cloning, because the bare repository takes its HEAD from
    // here and an empty ref resolves to that HEAD.
    Shell(git + "checkout -q main && git clone -q --bare " + work + " " + dir_.Join("repo.git"));
    // The scheme makes this count as a remote address; the bare path would be copied as a local
    // directory.
    url_ = "file://" + dir_.Join("repo.git");
  }

  testsupport::TempDir dir_;
  std::string first_, second_, dev_, url_;
  gittool::Runner git_{"/usr/bin/git"};
};

TEST_F(SourceGitTest, ClonesAndChecksOutTheRef) {
  struct Case {
    std::string ref;
    std::string commit;
    const char* content;
  };
  // An empty ref means the remote's HEAD. " v2 " covers both the trimming and the annotated tag,
  // "dev" is found just among origin's branches, and the last case passes a full commit id.
  const Case cases[] = {
      {"", second_, "two\n"}, {"v1", first_, "one\n"},   {" v2 ", second_, "two\n"},
      {"dev", dev_, "dev\n"}, {first_, first_, "one\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // Each clone needs a directory that does not hold an earlier one.
    const std::string stage = dir_.Join("stage" + std::to_string(n++));
    std::vector<std::string> reports;
    Result<std::string> revision =
        Prepare(Context::Background(), url_, c.ref, stage, {}, &git_,
                [&](const Progress& p) { reports.push_back(p.message); });
    EXPECT_THAT(revision, testsupport::IsOkAndHolds(c.commit));
    EXPECT_EQ(ReadText(stage + "/version.txt"), c.content);
    EXPECT_EQ(Shell("git -C " + stage + " rev-parse HEAD"), c.commit);
    EXPECT_EQ(Shell("git -C " + stage + " rev-parse --abbrev-ref HEAD"), "HEAD");  // detached
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), "正在连接源码地址：Git 仓库");
    // The repository has no .gitmodules, so the checkout is the last phase to be reported.
    EXPECT_EQ(reports.back(), "正在检出指定版本");
  }
}

TEST_F(SourceGitTest, Failures) {
  struct Case {
    std::string repository;
    const char* ref;
    const gittool::GitRunner* git;
    std::string error;  // substring
  };
  // The first two clone successfully and then fail to resolve the ref. The null runner is refused
  // before anything is started. The missing repository fails while connecting, which shows that
  // this runner offers a probe and that it runs ahead of the clone.
  const Case cases[] = {
      {url_, "v9", &git_, "Git 找不到指定版本 \"v9\""},
      {url_, "refs/heads/nope", &git_, "Git 找不到指定版本 \"refs/heads/nope\""},
      {url_, "", nullptr, "Git 引擎尚未准备完成"},
      {"file://" + dir_.Join("missing.git"), "", &git_,
       "Git 连接仓库失败: process exited with code 128"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<std::string> revision =
        Prepare(Context::Background(), c.repository, c.ref, dir_.Join("fail" + std::to_string(n++)),
                {}, c.git, nullptr);
    ASSERT_FALSE(revision.ok());
    EXPECT_THAT(revision.error().Message(), HasSubstr(c.error));
  }
}

TEST_F(SourceGitTest, InitialisesSubmodules) {
  const std::string sub = dir_.Join("sub");
  const std::string git = " -c user.name=t -c user.email=t@e -c protocol.file.allow=always ";
  Shell("git init -q -b main " + sub);
  WriteText(sub + "/lib.txt", "lib\n");
  Shell("git -C " + sub + git + "add -A && git -C " + sub + git + "commit -q -m lib");
  const std::string top = dir_.Join("top");
  Shell("git init -q -b main " + top);
  Shell("git -C " + top + git + "submodule -q add file://" + sub + " vendor/sub 2>/dev/null");
  Shell("git -C " + top + git + "commit -q -m top");
  const std::string commit = Shell("git -C " + top + " rev-parse HEAD");

  // Local file submodules need the protocol allowed, which the runner's prefix can carry.
  gittool::Runner runner("/usr/bin/git", {"-c", "protocol.file.allow=always"});
  std::vector<std::string> reports;
  Result<std::string> revision =
      Prepare(Context::Background(), "file://" + top, "main", dir_.Join("stage"), {}, &runner,
              [&](const Progress& p) { reports.push_back(p.message); });
  EXPECT_THAT(revision, testsupport::IsOkAndHolds(commit));
  EXPECT_EQ(ReadText(dir_.Join("stage/vendor/sub/lib.txt")), "lib\n");
  // The submodule's clone reports its progress after the phase report.
  auto phase = std::find(reports.begin(), reports.end(), "正在准备 Git 子模块");
  // The search for the progress message starts at the phase report, since the main clone may have
  // produced the same message earlier.
  ASSERT_NE(phase, reports.end());
  EXPECT_NE(std::find(phase, reports.end(), "正在接收 Git 对象"), reports.end());
}

// A git that fails its clone with the given standard error; it offers no probe.
class FailingClone : public gittool::GitRunner {
 public:
  explicit FailingClone(std::string stderr_text) : stderr_(std::move(stderr_text)) {}
  Error Run(const Context&, const std::string&, const std::vector<std::string>& args,
            const runner::OutputSink&, const runner::OutputSink& stderr_sink) const override {
    // Keeps just the subcommand, the first argument. Run is const, so the list has to be mutable.
    calls.push_back(args.front());
    if (stderr_sink && !stderr_.empty()) (void)stderr_sink(stderr_);
    return cause;
  }
  std::string stderr_;
  // Kept as a member so that a test can check that the returned error still wraps this very one.
  Error cause = Error("process exited with code 128");
  mutable std::vector<std::string> calls;
};

TEST(SourceGitErrors, HintsFromGitOutput) {
  struct Case {
    const char* output;
    std::string message;
  };
  // Upper and mixed case show that matching ignores case. An output without a known fragment is
  // quoted with no hint, and one that is blank once trimmed leaves just the cause.
  const Case cases[] = {
      {"Cloning into 'x'...\nfatal: AUTHENTICATION FAILED for 'https://h/r'\n",
       "Git 克隆仓库失败：仓库要求登录或当前镜像拒绝了匿名访问，请检查仓库地址和访问权限: process "
       "exited with code 128: Cloning into 'x'...\nfatal: AUTHENTICATION FAILED for 'https://h/r'"},
      {"remote: Repository not found.",
       "Git 克隆仓库失败：仓库地址不存在，或当前账号没有访问权限: "
       "process exited with code 128: remote: Repository not found."},
      {"fatal: unable to access: Could not resolve host: h",
       "Git 克隆仓库失败：无法连接仓库服务器，请检查网络或更换下载源: process exited with code "
       "128: "
       "fatal: unable to access: Could not resolve host: h"},
      {"SSL certificate problem: self signed",
       "Git 克隆仓库失败：仓库服务器证书校验失败，请检查系统时间或网络代理: process exited with "
       "code "
       "128: SSL certificate problem: self signed"},
      {"fatal: something else",
       "Git 克隆仓库失败: process exited with code 128: fatal: something else"},
      {" \n", "Git 克隆仓库失败: process exited with code 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    FailingClone git(c.output);
    testsupport::TempDir dir;
    Result<std::string> revision = Prepare(Context::Background(), "https://h:8443/r.git", "",
                                           dir.Join("stage"), {}, &git, nullptr);
    ASSERT_FALSE(revision.ok());
    EXPECT_EQ(revision.error().Message(), c.message);
    EXPECT_TRUE(Is(revision.error(), git.cause));
    // Since the fake offers no probe, the clone is the first command, and its failure must end the
    // run with no further git call.
    EXPECT_THAT(git.calls, ElementsAre("clone"));
  }
  FailingClone git("");
  std::vector<std::string> reports;
  testsupport::TempDir dir;
  (void)Prepare(Context::Background(), "https://h:8443/r.git", "", dir.Join("stage"), {}, &git,
                [&](const Progress& p) { reports.push_back(p.message); });
  // The port is left out of the reported host, and with no output from git there is no progress
  // report to follow it.
  EXPECT_THAT(reports, ElementsAre("正在连接源码地址：h"));
}

TEST(SourceProgress, ParsesGitPhases) {
  struct Case {
    const char* piece;
    std::optional<Progress> want;
  };
  // Sizes are converted to whole bytes and cut off: 1.20 MiB is 1258291.2 and becomes 1258291. A
  // percentage without counts is reported out of 100, so 50% gives 50 of 100, and a line with
  // neither gives zeros. In the case with three amounts, the first is the size transferred and the
  // one ending in "/s" is the rate. A line that names no known phase yields no progress at all.
  const Case cases[] = {
      {"Receiving objects:  45% (450/1000), 1.20 MiB | 1.10 MiB/s",
       Progress{"正在接收 Git 对象", 450, 1000, 1258291, 1153433}},
      {"Resolving deltas: 100% (30/30), done.", Progress{"正在解析 Git 增量", 30, 30, 0, 0}},
      {"remote: Counting objects:  12% (3/25)", Progress{"远端正在统计 Git 对象", 3, 25, 0, 0}},
      {"remote: Compressing objects:  50%", Progress{"远端正在压缩 Git 对象", 50, 100, 0, 0}},
      {"remote: Enumerating objects: 25, done.", Progress{"远端正在枚举 Git 对象", 0, 0, 0, 0}},
      {"Receiving objects:  99% (99/100), 512.00 KiB | 2 bytes | 100 bytes/s",
       Progress{"正在接收 Git 对象", 99, 100, 524288, 100}},
      {"Cloning into bare repository 'x'...", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    std::optional<Progress> got = internal::ParseProgress(c.piece);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, so there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->message, c.want->message);
    EXPECT_EQ(got->completed, c.want->completed);
    EXPECT_EQ(got->total, c.want->total);
    EXPECT_EQ(got->bytes_transferred, c.want->bytes_transferred);
    EXPECT_EQ(got->bytes_per_second, c.want->bytes_per_second);
  }

  std::vector<std::pair<std::string, int64_t>> reports;
  internal::GitProgressWriter writer(
      [&](const Progress& p) { reports.emplace_back(p.message, p.completed); });
  // The second "Receiving objects" piece is cut in the middle of a word, so the writer has to join
  // it with the next call. Both '\n' and '\r' end a piece.
  writer.Write("Cloning into 'x'...\nReceiving objects:  10% (1/10)\rReceiving ob");
  writer.Write("jects:  20% (2/10)\rResolving deltas: 100% (4/4)");
  // The deltas piece has no line ending yet, so it is held back until Flush.
  EXPECT_EQ(reports.size(), 2u);
  writer.Flush();
  EXPECT_THAT(reports, ElementsAre(std::pair<std::string, int64_t>{"正在接收 Git 对象", 1},
                                   std::pair<std::string, int64_t>{"正在接收 Git 对象", 2},
                                   std::pair<std::string, int64_t>{"正在解析 Git 增量", 4}));
}

TEST(SourceProgress, TailBufferKeepsTheLastBytes) {
  struct Case {
    int64_t limit;
    std::vector<std::string> writes;
    const char* kept;
  };
  // Older bytes give way to newer ones: "abc" then "de" with a limit of 4 drops just the 'a' and
  // leaves "bcde". A single write longer than the limit keeps its own end, and a limit of zero or
  // below keeps nothing.
  const Case cases[] = {
      {4, {"ab", "cd", "ef"}, "cdef"}, {4, {"abcdefgh"}, "efgh"}, {4, {"ab", "abcd"}, "abcd"},
      {4, {"abc", "de"}, "bcde"},      {0, {"abc"}, ""},          {-1, {"abc"}, ""},
  };
  for (const Case& c : cases) {
    internal::TailBuffer tail(c.limit);
    for (const std::string& w : c.writes) tail.Write(w);
    EXPECT_EQ(tail.value(), c.kept);
  }
}

}  // namespace
}  // namespace pluvo::runtime::source
