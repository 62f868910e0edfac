/*
 * Turns the index of exported runs into a report page for people and a JSON document for tools,
 * and builds the text of the readme. Page and JSON are made from the same ExportRunIndex entries,
 * so a field added to one usually belongs in the other. Values reach the page through AppendHTML,
 * while fixed markup is appended directly. All three outputs carry the same notes. The functions
 * only build and return their results; they write no files.
 */
#include "services/server/internal/service/agentdebug/report_page.h"

#include <array>
#include <string_view>

#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::service::agentdebug::internal {
namespace {

using nlohmann::ordered_json;

// Shared by page, JSON and readme, so one edit changes all three. The figures are fixed text, not
// taken from the constants that set the limits, and must be kept in step by hand.
const std::array<const char*, 3> kExportNotes = {
    "最多包含当前会话最近 20 次任务；指定任务导出仅包含所选任务。运行中的任务是导出时快照。",
    "已脱敏常见密钥、认证字段和链接查询参数，省略媒体内容。会话文字和工具参数仍可能包含业务信息。",
    "每次任务最多 200 条消息、2000 条事件、200 份正文；数据上限 24 MiB，达到限制会标记缺失。"};
constexpr char kExportReadme[] =
    "解压后打开 report.html 查看概览。runs 目录包含任务状态、消息、指令和工具调用等诊断数据。\n";

// Escapes both kinds of quote as well, so the result fits in element text and in quoted
// attributes: `a<"b"` becomes `a&lt;&#34;b&#34;`. Going byte by byte does not harm UTF-8, whose
// multi-byte characters contain no ASCII bytes.
void AppendHTML(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// One step of a run: its name, status and duration, then in small print its start (when
// asked for) and its detail.
void AppendStepItem(std::string& h, const ExportStep& s, bool with_started) {
  h += "<li>";
  AppendHTML(h, s.name);
  h += " · ";
  AppendHTML(h, s.status);
  h += " · ";
  AppendHTML(h, s.duration);
  // Without this test a step with neither start nor detail would get an empty second line. The
  // separator is written only when both parts are there.
  if (with_started || !s.detail.empty()) {
    h += "<br><small>";
    if (with_started) AppendHTML(h, s.started);
    if (with_started && !s.detail.empty()) h += " · ";
    AppendHTML(h, s.detail);
    h += "</small>";
  }
  h += "</li>\n";
}

ordered_json StepsJSON(const std::optional<std::vector<ExportStep>>& steps) {
  // Missing steps become null and an empty list becomes [], so a reader of the JSON can tell "not
  // recorded" from "none".
  if (!steps) return nullptr;
  ordered_json list = ordered_json::array();
  for (const ExportStep& s : *steps) {
    // A braced list whose entries are all pairs starting with a string becomes a JSON object, and
    // ordered_json keeps the members in this order.
    list.push_back({{"Name", s.name},
                    {"Detail", s.detail},
                    {"Status", s.status},
                    {"Started", s.started},
                    {"Duration", s.duration}});
  }
  return list;
}

// Unlike StepsJSON, an empty list gives null here, since a plain vector has no separate state for
// "missing".
ordered_json StringsOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return ordered_json(items);
}

}  // namespace

std::string RenderReportPage(const std::string& generated, const std::string& zone_name,
                             const std::string& session, const std::vector<ExportRunIndex>& runs) {
  std::string h;
  // The pre-wrap rule for paragraphs shows line breaks in messages and notes as they are, so no
  // <br> has to be inserted.
  h += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<title>Agent 调试报告</title>\n<style>\n"
       "body{font:15px system-ui,-apple-system,\"Segoe UI\",sans-serif;max-width:900px;"
       "margin:24px auto;padding:0 16px;line-height:1.5}\n"
       "section{border-top:1px solid #ccc;margin-top:24px;padding-top:8px}\n"
       "p{white-space:pre-wrap;overflow-wrap:anywhere}\nsmall{color:#666}\n"
       "</style>\n</head>\n<body>\n<h1>Agent 调试报告</h1>\n<p><small>导出时间：";
  AppendHTML(h, generated);
  h += " · 时区：";
  AppendHTML(h, zone_name);
  h += " · 会话：";
  AppendHTML(h, session);
  h += "</small></p>\n";
  for (const char* note : kExportNotes) {
    h += "<p>";
    AppendHTML(h, note);
    h += "</p>\n";
  }
  if (runs.empty()) h += "<p>此会话暂无任务。</p>\n";
  for (const ExportRunIndex& run : runs) {
    h += "<section>\n<h2>";
    AppendHTML(h, run.started);
    h += " · ";
    AppendHTML(h, run.status);
    h += "</h2>\n<p>";
    AppendHTML(h, run.message);
    h += "</p>\n<p><small>任务：";
    AppendHTML(h, run.id);
    h += "</small></p>\n";
    if (!run.timing.empty()) {
      h += "<p>";
      AppendHTML(h, run.timing);
      h += "</p>\n";
    }
    for (const std::string& note : run.notes) {
      h += "<p>";
      AppendHTML(h, note);
      h += "</p>\n";
    }
    h += "<h3>启动阶段</h3>\n<p><small>阶段可能包含子项或与后台工作重叠，不能直接累加；"
         "模型首事件等待见执行过程。</small></p>\n<ol>\n";
    // The optional is tested before it is dereferenced. Missing and empty lists show the same line
    // on the page, though the JSON keeps them apart.
    if (!run.startup || run.startup->empty()) h += "<li>未记录启动阶段。</li>\n";
    if (run.startup) {
      for (const ExportStep& s : *run.startup) AppendStepItem(h, s, /*with_started=*/true);
    }
    h += "</ol>\n<h3>执行过程</h3>\n<ol>\n";
    if (!run.steps || run.steps->empty()) {
      h += "<li>没有详细采集记录，请查看消息和诊断文件。</li>\n";
    }
    if (run.steps) {
      for (const ExportStep& s : *run.steps) AppendStepItem(h, s, /*with_started=*/false);
    }
    h += "</ol>\n<details>\n<summary>最近消息摘要（最多 10 条）</summary>\n";
    // Writes as many summaries as the run holds; the ten in the heading is fixed text, so whoever
    // fills the list has to keep to it.
    if (run.messages) {
      for (const ExportMessageSummary& m : *run.messages) {
        h += "<h4>";
        AppendHTML(h, m.role);
        h += " · ";
        AppendHTML(h, m.title);
        h += "</h4>\n<p>";
        AppendHTML(h, m.content);
        h += "</p>\n";
      }
    }
    h += "</details>\n<details>\n<summary>查看诊断文件</summary>\n<ul>\n";
    // The name serves as both link and label. It gets HTML escaping but no percent-encoding, so it
    // must already be usable as a link from where the page is opened.
    for (const std::string& file : run.files) {
      h += "<li><a href=\"";
      AppendHTML(h, file);
      h += "\">";
      AppendHTML(h, file);
      h += "</a></li>\n";
    }
    h += "</ul>\n</details>\n</section>\n";
  }
  h += "</body>\n</html>\n";
  return h;
}

ordered_json DiagnosticsJSON(const std::string& generated_text, const ExportZone& zone,
                             const Scope& scope, const std::vector<ExportRunIndex>& index) {
  // Starts as null and becomes an array with the first push_back, so an export without runs has
  // "Runs": null and not [].
  ordered_json runs_json = nullptr;
  for (const ExportRunIndex& r : index) {
    // Stays null when the run has no message list; a list that is present but empty becomes [].
    ordered_json messages = nullptr;
    if (r.messages) {
      messages = ordered_json::array();
      for (const ExportMessageSummary& m : *r.messages) {
        messages.push_back({{"role", m.role}, {"title", m.title}, {"content", m.content}});
      }
    }
    // The member names are what readers of the JSON look up, and the message members above are in
    // lower case, unlike these.
    runs_json.push_back({{"ID", r.id},
                         {"Status", r.status},
                         {"Started", r.started},
                         {"Message", r.message},
                         {"Timing", r.timing},
                         {"Startup", StepsJSON(r.startup)},
                         {"Steps", StepsJSON(r.steps)},
                         {"Messages", messages},
                         {"Files", StringsOrNull(r.files)},
                         {"Notes", StringsOrNull(r.notes)}});
  }
  return {
      {"Generated", generated_text},
      {"TimeZone", zone.name},
      {"Session", scope.session_id},
      {"Runs", runs_json},
      {"Notes", ordered_json(std::vector<std::string>(kExportNotes.begin(), kExportNotes.end()))}};
}

std::string ExportReadmeText() {
  std::string readme = kExportReadme;
  // The introduction already ends in a newline, so one is added only between notes: two for three
  // notes, and none at the end.
  for (size_t i = 0; i < kExportNotes.size(); ++i) {
    if (i > 0) readme += '\n';
    readme += kExportNotes[i];
  }
  return readme;
}

}  // namespace pluvo::service::agentdebug::internal
