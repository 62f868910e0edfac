// The overview of a debug export archive, made from the index of the runs it holds: the page
// (report.html), the same index as data (diagnostics.json) and the reading guide
// (README.txt), each with the notes on what the archive leaves out. Only the export
// (export.cc) fills the index and writes these files.
//
//   std::vector<internal::ExportRunIndex> index;  // an entry per run, in archive order
//   zip.Add("report.html", internal::RenderReportPage(generated, zone.name, session, index));
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "services/server/internal/service/agentdebug/export.h"

namespace pluvo::service::agentdebug::internal {

// A message of a run as the page sums it up.
struct ExportMessageSummary {
  std::string role;
  std::string title;
  std::string content;
};

// A run's entry of the index: what its section of the page shows, and the files it has.
struct ExportRunIndex {
  std::string id;
  std::string status;
  std::string started;
  std::string message;
  std::string timing;
  std::optional<std::vector<ExportStep>> startup;
  std::optional<std::vector<ExportStep>> steps;
  std::optional<std::vector<ExportMessageSummary>> messages;
  std::vector<std::string> files;
  std::vector<std::string> notes;
};

// The HTML page of the runs, in generated time and zone_name, of session.
std::string RenderReportPage(const std::string& generated, const std::string& zone_name,
                             const std::string& session, const std::vector<ExportRunIndex>& runs);
// The index as data, with the export's time, zone and session.
nlohmann::ordered_json DiagnosticsJSON(const std::string& generated_text, const ExportZone& zone,
                                       const Scope& scope,
                                       const std::vector<ExportRunIndex>& index);
// How to read the archive, and what it leaves out.
std::string ExportReadmeText();

}  // namespace pluvo::service::agentdebug::internal
