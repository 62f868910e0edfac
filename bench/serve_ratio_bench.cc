// Every target of the text-stream, upload, start-up, memory, media and event fan-out work
// against its bare baseline, in one run, with one table of ratios at the end. The upload
// section runs here: the real `serve` on a new workspace over loopback, alternating rounds
// with dd. The others run the bench that owns each figure and read its output, which is
// shown as it comes:
//   text     generation_text_stream_bench  stored stream vs the plug-in alone; log bytes
//   startup  startup_bench                 empty workspace vs nginx; 3,000 projects vs empty
//   memory   memory_return_bench.py        idle RSS vs 1.5 x start + the caches' budgets
//   media    media_bench.py                poster, cover, thumbnails vs ffmpeg/vipsthumbnail
//   events   events_bench                  frames/s to 100 HTTP streams vs 500,000
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUVO_BUILD_BENCH=ON
//   ninja -C build-bench serve_ratio_bench     # builds the server and the benches it runs
//   build-bench/bin/serve_ratio_bench [--quick] [--only=upload,media] [--rounds=N]
//       [--server=PATH] [--nginx=PATH]
//
// --quick keeps one pass to a few minutes (fewer rounds and files; the memory passes keep
// their 30 s idle). --rounds overrides the upload, start-up and media rounds. The start-up
// section needs nginx (bench/startup_bench.sh installs it) and is skipped without it; the
// memory and media sections need ffmpeg, vipsthumbnail and python3. Exit status 2 when a
// figure misses its target, 1 when a section could not run.
//
// A new section is a function that answers its rows; add it to kSections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loopback.h"

namespace {

using pluvo::bench::Answered200;
using pluvo::bench::Exchange;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "serve_ratio_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Flag(int argc, char** argv, const char* name, std::string fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return argv[i] + prefix.size();
    }
  }
  return fallback;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Timed(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return Seconds(Clock::now() - start).count();
}

// Runs a command to its end with its output discarded; any failure ends the bench.
void Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " failed");
}

struct Bench {
  std::string binary;  // the server
  std::string dir;     // scratch space, on the file system the server writes to
  std::string nginx;   // "" when missing
  bool quick = false;
  int rounds = 0;  // 0: each section's own default
  int Rounds(int normal, int quick_rounds) const {
    return rounds > 0 ? rounds : quick ? quick_rounds : normal;
  }
};

// One figure of the final table. ratio is compared with target: at most, or at least when
// at_least. Rows that could not be measured carry a note and fail the run.
struct Row {
  std::string item;
  std::string measure;
  std::string figures;  // the two sides, as read
  double ratio = 0;
  double target = 0;
  bool at_least = false;
  std::string failed;  // why there is no figure
  bool skipped = false;
};

Row Failed(std::string item, std::string measure, std::string why) {
  return Row{.item = std::move(item), .measure = std::move(measure), .failed = std::move(why)};
}

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Runs a bench to its end; its standard output is shown as it comes and kept, its standard
// error shown. ok is false when it failed to start or exited otherwise than with 0.
struct Output {
  bool ok = false;
  std::string text;
};

Output Capture(const std::vector<std::string>& args) {
  std::printf("\n==== %s", args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) std::printf(" %s", args[i].c_str());
  std::printf("\n");
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Output out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
    std::fflush(stdout);
    out.text.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return out;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// The numbers on the rest of the first line holding label, in order ("1.14x (target 1.2x)"
// gives 1.14 and 1.2); empty when no line holds it.
std::vector<double> Numbers(const std::string& text, std::string_view label) {
  std::vector<double> out;
  const size_t at = text.find(label);
  if (at == std::string::npos) return out;
  const size_t end = std::min(text.find('\n', at), text.size());
  const std::string rest = text.substr(at + label.size(), end - at - label.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    const bool starts = std::isdigit(static_cast<unsigned char>(rest[i])) ||
                        (rest[i] == '.' && i + 1 < rest.size() &&
                         std::isdigit(static_cast<unsigned char>(rest[i + 1])));
    if (!starts ||
        (i > 0 && (std::isalnum(static_cast<unsigned char>(rest[i - 1])) || rest[i - 1] == '_'))) {
      continue;
    }
    char* stop = nullptr;
    out.push_back(std::strtod(rest.c_str() + i, &stop));
    i = static_cast<size_t>(stop - rest.c_str());
  }
  return out;
}

std::string BenchBinary(const char* name) { return std::string(PLUVO_BENCH_BIN_DIR) + "/" + name; }
std::string BenchScript(const char* name) {
  return std::string(PLUVO_BENCH_SOURCE_DIR) + "/" + name;
}

// A file of size bytes that no compression or deduplication shortens.
void WriteSource(const std::string& path, size_t size) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::ofstream out(path, std::ios::binary);
  for (size_t written = 0; written < size; written += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string HexSHA256(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A 50 MiB multipart upload into the library through POST /api/v1/asset-catalog/imports,
// against dd copying the same bytes to a file of the same file system and flushing it. The
// file goes up as application/octet-stream: a video would start the metadata worker's
// ffprobe and ffmpeg after each answer, work that is not the upload's and that would run
// beside the following rounds of both sides.
std::vector<Row> Uploads(const Bench& bench) {
  constexpr size_t kSize = 50u << 20;
  const pluvo::bench::ServerChild server(bench.binary, bench.dir + "/upload");
  const int rounds = bench.Rounds(7, 5);
  const std::string source = bench.dir + "/upload-source.bin";
  WriteSource(source, kSize);
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  void* mapped = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) Fail("mmap of the upload source");
  const std::string_view bytes(static_cast<const char*>(mapped), kSize);
  const std::string want_hash = "\"contentHash\":\"" + HexSHA256(bytes) + "\"";

  const std::string boundary = "bench-boundary-7d1f";
  int op = 0;
  auto upload = [&] {
    const std::string fields =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"operationId\"\r\n\r\n"
        "bench-" +
        std::to_string(op++) + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"take.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string head =
        "POST /api/v1/asset-catalog/imports HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\nContent-Type: multipart/form-data; boundary=" +
        boundary +
        "\r\nContent-Length: " + std::to_string(fields.size() + bytes.size() + tail.size()) +
        "\r\n\r\n";
    const std::string answer = Exchange(server.port(), {head, fields, bytes, tail});
    if (!Answered200(answer) || answer.find(want_hash) == std::string::npos) {
      Fail("upload answered: " + answer.substr(0, 400));
    }
  };
  int copy = 0;
  std::vector<std::string> copies;
  auto dd = [&] {
    copies.push_back(bench.dir + "/dd-" + std::to_string(copy++));
    Run({"dd", "if=" + source, "of=" + copies.back(), "conv=fsync", "bs=1M", "status=none"});
  };

  std::vector<double> ours, bare;
  upload();
  dd();
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so neither always finds the other's write-back running.
    if (round % 2 == 0) {
      bare.push_back(Timed(dd));
      ours.push_back(Timed(upload));
    } else {
      ours.push_back(Timed(upload));
      bare.push_back(Timed(dd));
    }
    for (const std::string& c : copies) unlink(c.c_str());
    copies.clear();
  }
  munmap(mapped, kSize);
  unlink(source.c_str());
  const double a = Median(ours) * 1000, b = Median(bare) * 1000;
  return {{.item = "2 upload",
           .measure = "50 MiB library upload / dd conv=fsync",
           .figures = Format("%.1f / %.1f ms, median of %.0f", a, b, rounds),
           .ratio = a / b,
           .target = 1.3}};
}

// A stored text stream of 20,000 pieces against the plug-in's own stream, and the log bytes
// the stream's writes put into SQLite's log per byte of text, after a prompt of a request as
// a user writes one. The bench's other pair, whose plug-in echoes a prompt as long as the
// text, is shown beside it without a target of its own: there the prompt, which is not
// streamed, is logged by the task's creation and again by the finishing write of its row.
std::vector<Row> TextStream(const Bench& bench) {
  const std::string rounds = std::to_string(bench.quick ? 2 : 3);
  const Output out = Capture(
      {BenchBinary("generation_text_stream_bench"), "--pieces=20000", "--rounds=" + rounds});
  const std::vector<double> plugin = Numbers(out.text, "plug-in alone");
  const std::vector<double> stored = Numbers(out.text, "coordinator, stored");
  const std::vector<double> echoed_log = Numbers(out.text, "log bytes per byte");
  const std::vector<double> short_log = Numbers(out.text, "short prompt, log bytes per byte");
  const std::vector<double> short_prompt = Numbers(out.text, "after a short prompt of");
  if (!out.ok || plugin.empty() || stored.empty() || echoed_log.empty() || short_log.empty() ||
      short_prompt.empty()) {
    return {Failed("1 text stream", "stored stream / plug-in", "no figures")};
  }
  return {{.item = "1 text stream",
           .measure = "stored pieces/s / the plug-in's alone",
           .figures = Format("%.0f / %.0f pieces/s", stored[0], plugin[0]),
           .ratio = stored[0] / plugin[0],
           .target = 0.5,
           .at_least = true},
          {.item = "1 log bytes",
           .measure = "SQLite log bytes / streamed text bytes",
           .figures = Format("prompt of %.0f bytes; worst %.2f; echoed prompt as long as the "
                             "text %.2f",
                             short_prompt[0], short_log.size() > 1 ? short_log[1] : short_log[0],
                             echoed_log[0]),
           .ratio = short_log[0],
           .target = 3}};
}

// Exec to the first health answer: an empty workspace against nginx, 3,000 projects
// (created by the server, and found on disk) against the empty workspace. The new
// workspace's start, which has no target of its own, stays in the bench's output.
std::vector<Row> Startup(const Bench& bench) {
  const char* kItem = "3 start-up";
  if (bench.nginx.empty()) {
    Row row =
        Failed(kItem, "start-up / nginx", "nginx missing: bench/startup_bench.sh installs it");
    row.skipped = true;
    return {row};
  }
  const Output out =
      Capture({BenchBinary("startup_bench"), "--server=" + bench.binary, "--nginx=" + bench.nginx,
               "--rounds=" + std::to_string(bench.Rounds(15, 7))});
  struct Figure {
    const char* measure;
    const char* ours;  // the median lines
    const char* bare;
    const char* ratio;  // the ratio line
    double target;
  };
  const Figure figures[] = {
      {"empty workspace / nginx", "serve, empty workspace", "nginx", "empty workspace / nginx", 5},
      {"3,000 projects / empty", "serve, with projects", "serve, empty workspace",
       "projects / empty workspace", 1.2},
      {"3,000 found on disk / empty", "serve, projects found", "serve, empty workspace",
       "found on disk / empty workspace", 1.2},
  };
  std::vector<Row> rows;
  for (const Figure& f : figures) {
    const std::vector<double> ours = Numbers(out.text, f.ours);
    const std::vector<double> bare = Numbers(out.text, std::string("  ") + f.bare + " ");
    const std::vector<double> ratio = Numbers(out.text, f.ratio);
    if (!out.ok || ours.empty() || bare.empty() || ratio.empty()) {
      rows.push_back(Failed(kItem, f.measure, "no figures"));
      continue;
    }
    rows.push_back({.item = kItem,
                    .measure = f.measure,
                    .figures = Format("%.1f / %.1f ms", ours[0], bare[0]),
                    .ratio = ratio[0],
                    .target = f.target});
  }
  return rows;
}

// Idle RSS after two passes of uploads, previews and documents against 1.5 x the start
// plus the budgets of the caches those passes fill.
std::vector<Row> Memory(const Bench& bench) {
  const std::string scratch = bench.dir + "/memory";
  std::filesystem::create_directories(scratch);
  std::vector<std::string> args = {"python3",   BenchScript("memory_return_bench.py"),
                                   "--server",  bench.binary,
                                   "--scratch", scratch};
  if (bench.quick) {
    for (const char* a : {"--images", "16", "--videos", "6", "--documents", "8"}) {
      args.push_back(a);
    }
  }
  const Output out = Capture(args);
  const std::vector<double> idle = Numbers(out.text, "idle_rss");
  const std::vector<double> target = Numbers(out.text, "\ntarget ");
  const std::vector<double> start = Numbers(out.text, "start_rss");
  const std::vector<double> budgets = Numbers(out.text, "cache_budgets");
  // The earlier target, with the SQLite page caches alone, beside it for comparison.
  const std::vector<double> page_caches_only = Numbers(out.text, "+ page caches)");
  if (!out.ok || idle.empty() || target.empty() || start.empty() || budgets.empty() ||
      page_caches_only.empty()) {
    return {Failed("4 idle memory", "idle RSS / target", "no figures")};
  }
  return {{.item = "4 idle memory",
           .measure = "idle RSS / (1.5 x start + cache budgets)",
           .figures = Format("%.1f / (1.5 x %.1f + %.1f) MiB", idle[0], start[0], budgets[0]) +
                      Format("; page caches alone %.2fx", page_caches_only[0]),
           .ratio = idle[0] / target[0],
           .target = 1}};
}

// A poster on demand and a new video's cover against one ffmpeg run; four thumbnails at
// once against four vipsthumbnail runs.
std::vector<Row> Media(const Bench& bench) {
  const Output out = Capture({"python3", BenchScript("media_bench.py"), "--server", bench.binary,
                              "--rounds", std::to_string(bench.Rounds(9, 3))});
  struct Figure {
    const char* name;
    const char* measure;
    double target;
  };
  const Figure figures[] = {{"poster", "poster on demand / ffmpeg", 1.1},
                            {"cover", "cover after the upload / ffmpeg", 1.2},
                            {"thumbnails", "4 thumbnails at once / 4 vipsthumbnail", 1.1}};
  std::vector<Row> rows;
  for (const Figure& f : figures) {
    // "name  ours  tool  ratio  <= target"
    const std::vector<double> n = Numbers(out.text, std::string("\n") + f.name + " ");
    if (!out.ok || n.size() < 3) {
      rows.push_back(Failed("5 media", f.measure, "no figures"));
      continue;
    }
    rows.push_back({.item = "5 media",
                    .measure = f.measure,
                    .figures = Format("%.1f / %.1f ms", n[0], n[1]),
                    .ratio = n[2],
                    .target = f.target});
  }
  return rows;
}

// Generation notifications to 100 HTTP streams through the server's stream writer.
std::vector<Row> Events(const Bench& bench) {
  constexpr double kFramesPerSecond = 500000;
  const Output out =
      Capture({BenchBinary("events_bench"), bench.quick ? "50000" : "100000", "100"});
  const std::vector<double> streams = Numbers(out.text, "http streams:");
  if (!out.ok || streams.size() < 4) {
    return {Failed("6 event fan-out", "frames/s / 500,000", "no figures")};
  }
  return {{.item = "6 event fan-out",
           .measure = "frames/s to 100 streams / 500,000",
           .figures = Format("%.0f frames/s, %.2f us CPU a frame", streams[0], streams[3]),
           .ratio = streams[0] / kFramesPerSecond,
           .target = 1,
           .at_least = true}};
}

struct Section {
  std::string_view name;  // for --only
  std::vector<Row> (*run)(const Bench&);
};

const Section kSections[] = {
    {"text", TextStream}, {"upload", Uploads}, {"startup", Startup},
    {"memory", Memory},   {"media", Media},    {"events", Events},
};

std::string FindNginx(std::string flag) {
  if (!flag.empty()) return flag;
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/nginx";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  const std::string only = "," + Flag(argc, argv, "only", "") + ",";

  std::string dir = (std::filesystem::temp_directory_path() / "serve-ratio-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Fail("mkdtemp failed");
  const Bench bench{
      .binary = std::filesystem::absolute(Flag(argc, argv, "server", PLUVO_SERVER_BINARY)).string(),
      .dir = dir,
      .nginx = FindNginx(Flag(argc, argv, "nginx", "")),
      .quick = quick,
      .rounds = std::atoi(Flag(argc, argv, "rounds", "0").c_str())};
  std::vector<Row> rows;
  for (const Section& section : kSections) {
    if (only != ",," && only.find("," + std::string(section.name) + ",") == std::string::npos) {
      continue;
    }
    for (Row& row : section.run(bench)) rows.push_back(std::move(row));
  }
  std::filesystem::remove_all(dir);

  int status = 0;
  std::printf("\n%-16s %-42s %8s %8s  %-5s %s\n", "item", "measure", "ratio", "target", "met",
              "figures");
  for (const Row& row : rows) {
    if (!row.failed.empty()) {
      std::printf("%-16s %-42s %8s %8s  %-5s %s\n", row.item.c_str(), row.measure.c_str(), "-", "-",
                  row.skipped ? "skip" : "FAIL", row.failed.c_str());
      if (!row.skipped) status = 1;
      continue;
    }
    const bool met = row.at_least ? row.ratio >= row.target : row.ratio <= row.target;
    if (!met && status == 0) status = 2;
    std::printf("%-16s %-42s %7.2fx %s%5.2fx  %-5s %s\n", row.item.c_str(), row.measure.c_str(),
                row.ratio, row.at_least ? ">=" : "<=", row.target, met ? "yes" : "NO",
                row.figures.c_str());
  }
  std::printf("%s; exit status 2 when a figure misses its target, 1 when one could not run\n",
              quick ? "quick pass" : "full pass");
  return status;
}
