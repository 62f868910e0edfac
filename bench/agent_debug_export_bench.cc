// The agent debug report archive of a session's 20 runs with 200 captured bodies each,
// against reading the same capture files raw; and the body sanitiser on a 2 MiB body against a
// plain JSON parse of it. Prints the medians and their ratios.
//
//   cmake -DPLUVO_BUILD_BENCH=ON ... && ninja agent_debug_export_bench
//   bin/agent_debug_export_bench [--rounds=10]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "services/server/internal/service/agentdebug/export.h"
#include "services/server/internal/service/agentdebug/redaction.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo {
namespace {

namespace fs = std::filesystem;
namespace agentdebug = service::agentdebug;
using nlohmann::ordered_json;

constexpr int kRuns = 20;
constexpr int kBodies = 200;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "agent_debug_export_bench: %s\n", what.c_str());
  std::exit(1);
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A provider request body of about 3 KiB: messages, a header block and a key to redact.
ordered_json RequestContent(int run, int body) {
  ordered_json messages = ordered_json::array();
  for (int i = 0; i < 8; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "第" + std::to_string(run) + "段旁白，镜头 " +
                                        std::to_string(body) + "，" + std::string(300, 'x')}});
  }
  return {{"model", "m1"},
          {"messages", messages},
          {"headers", {{"Authorization", "Bearer sk-live-0123456789abcdef"}}},
          {"x-api-key", "xkey-bench-secret"}};
}

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeMs(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace
}  // namespace pluvo

int main(int argc, char** argv) {
  using namespace pluvo;
  int rounds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  const fs::path root =
      fs::temp_directory_path() / ("agent-debug-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::shared_ptr<agentdebug::Store> store = agentdebug::Store::New((root / "v1").string());
  Result<agentdebug::Settings> current = store->CurrentSettings();
  if (!current.ok()) Die("reading capture settings: " + current.error().Message());
  agentdebug::Settings settings;
  if (Error err = store->Update(true, current->revision, &settings)) {
    Die("enabling capture: " + err.Message());
  }

  const agentdebug::Scope session{"p1", "s1", ""};
  std::vector<::pluvo::agent::Run> runs;
  std::vector<std::string> run_dirs;
  for (int r = 0; r < kRuns; ++r) {
    const std::string id = "run-" + std::to_string(100 + r);
    Result<agentdebug::Capture> capture =
        store->Start({"p1", "s1", id}, ::pluvo::agent::PromptPlan{}, {}, {});
    if (!capture.ok()) Die("starting a capture: " + capture.error().Message());
    ordered_json requests = ordered_json::array();
    for (int b = 0; b < kBodies; ++b) {
      const std::string body_id = "request-" + std::to_string(b);
      requests.push_back({{"id", body_id},
                          {"state", "completed"},
                          {"model", "m1"},
                          {"startedAt", "2027-01-01T00:00:01Z"},
                          {"durationMs", 120},
                          {"requestBodyId", body_id}});
      WriteText(fs::path(capture->run_dir) / "bodies" / (body_id + ".json"),
                ordered_json({{"id", body_id},
                              {"kind", "provider-request"},
                              {"content", RequestContent(r, b)},
                              {"truncated", false},
                              {"redacted", false}})
                    .dump());
    }
    WriteText(fs::path(capture->run_dir) / "summary.json",
              ordered_json({{"finished", true},
                            {"partial", false},
                            {"requests", requests},
                            {"tools", ordered_json::array()}})
                  .dump());
    capture->finish();
    run_dirs.push_back(capture->run_dir);
    ::pluvo::agent::Run run;
    run.id = ::pluvo::agent::RunID(id);
    run.status = ::pluvo::agent::RunStatus("succeeded");
    run.created_at = Time::FromUnix(1798761600 + r);
    run.completed_at = run.created_at.Add(std::chrono::seconds(30));
    runs.push_back(std::move(run));
  }

  std::vector<double> exports, raws;
  size_t zip_bytes = 0, raw_bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    exports.push_back(TimeMs([&] {
      Result<std::string> zip = store->Export(Context::Background(), session, runs, {}, {});
      if (!zip.ok()) Die("export: " + zip.error().Message());
      zip_bytes = zip->size();
    }));
    raws.push_back(TimeMs([&] {
      raw_bytes = 0;
      for (const std::string& dir : run_dirs) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
          if (!e.is_regular_file()) continue;
          std::ifstream in(e.path(), std::ios::binary);
          const std::string text((std::istreambuf_iterator<char>(in)), {});
          raw_bytes += text.size();
        }
      }
    }));
  }
  const double export_ms = MedianMs(exports), raw_ms = MedianMs(raws);
  std::printf(
      "export of %d runs x %d bodies: %.1f ms (archive %zu bytes); raw read of %zu bytes: "
      "%.1f ms; ratio %.1fx\n",
      kRuns, kBodies, export_ms, zip_bytes, raw_bytes, raw_ms, export_ms / raw_ms);

  // A 2 MiB body: many small objects with strings, the shape of a long provider request.
  ordered_json big = {{"model", "m1"}, {"messages", ordered_json::array()}};
  size_t size = big.dump().size();
  for (int i = 0;; ++i) {
    ordered_json item = {{"role", "user"},
                         {"content", "镜头" + std::to_string(i) + std::string(200, 'y')},
                         {"api_key", "sk-live-" + std::to_string(1000000 + i)}};
    size += item.dump().size() + 1;
    if (size > (2u << 20)) break;
    big["messages"].push_back(std::move(item));
  }
  const std::string text = big.dump();
  std::vector<double> sanitize, parse;
  for (int i = 0; i < rounds; ++i) {
    sanitize.push_back(TimeMs([&] {
      agentdebug::SanitizedBody out = agentdebug::SanitizeBody(text, "", 2u << 20);
      if (out.json.empty()) Die("sanitised body is empty");
    }));
    parse.push_back(TimeMs([&] {
      ordered_json parsed = ordered_json::parse(text);
      if (!parsed.is_object()) Die("parse failed");
    }));
  }
  const double sanitize_ms = MedianMs(sanitize), parse_ms = MedianMs(parse);
  std::printf("SanitizeBody on %zu bytes: %.2f ms; plain parse: %.2f ms; ratio %.1fx\n",
              text.size(), sanitize_ms, parse_ms, sanitize_ms / parse_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
