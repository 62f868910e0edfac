// The processes a server's pi runs leave behind: pi starts its tools' shells in sessions of
// their own, which ending pi's process group does not reach, so a server killed while a
// command ran leaves it running. Every pi a server starts carries the server's owner marker
// in its environment, which the shells inherit; the next server on the same workspace ends
// every process that carries a marker of the workspace from another server.
//
//   config.owner_marker = agentpi::OwnerMarker(workspace);
//   int ended = agentpi::EndLeftProcesses(workspace);   // at start, before any run
#pragma once

#include <string>
#include <string_view>

namespace pluvo::agentpi {

// The environment variable that carries the marker.
inline constexpr std::string_view kOwnerMarkerVariable = "QUORVEL_PI_OWNER";

// This server's marker for processes of the scope (a workspace): the scope's digest and an
// id of this process, the same for every call in it.
[[nodiscard]] std::string OwnerMarker(std::string_view scope);

// Ends (SIGKILL, with their process groups) the processes of this user whose environment
// carries a marker of the scope from another server; how many it found.
int EndLeftProcesses(std::string_view scope);

}  // namespace pluvo::agentpi
