// The fake studio generation plug-in of the generation plug-in test data as the ZIP archive a
// user imports through the settings routes.
//
//   client.Post("/api/v1/settings/model-plugins/import", headers, FakeStudioZip(), "...");
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pluvo::cmd::testing {

// Packs two files of the test data into a ZIP in memory with libarchive and returns its bytes.
inline std::string FakeStudioZip() {
  const std::filesystem::path source =
      std::filesystem::path(PLUVO_GENERATIONPLUGINS_TESTDATA) / "fake-studio";
  // The memory writer does not grow this buffer, so the finished archive has to fit in 1 MiB
  // (1,048,576 bytes).
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
  // Mode 0755 records the program as executable in the archive, while the manifest is plain data.
  for (const auto& [name, mode] : std::vector<std::pair<std::string, int>>{
           {"manifest.json", 0644}, {"bin/fake-studio", 0755}}) {
    std::ifstream in(source / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string data = text.str();
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    // The size belongs to the entry's header, so the whole file is read before the header is
    // written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_write_header(zip, entry);
    archive_write_data(zip, data.data(), data.size());
    archive_entry_free(entry);
  }
  // Closing writes the ZIP's central directory, so used covers the whole archive only after this
  // call.
  archive_write_close(zip);
  archive_write_free(zip);
  return std::string(buffer.data(), used);
}

}  // namespace pluvo::cmd::testing
