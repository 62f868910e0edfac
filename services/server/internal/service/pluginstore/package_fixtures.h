// Test fixtures of the package manager: ZIP archives written with libarchive (with entries
// whose declared sizes can be made to lie), records and manifests to start from, and a log
// that tests can read.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "services/server/internal/service/pluginstore/installation.h"

namespace pluvo::service::pluginstore::testing {

struct ZipEntry {
  enum class Type { kFile, kDirectory, kLink };
  std::string name;
  std::string data;
  Type type = Type::kFile;
  mode_t mode = 0644;
  // When set, the headers claim this uncompressed size instead of the real one.
  int64_t declared_size = -1;
};

namespace internal {

inline la_ssize_t AppendToString(struct archive*, void* out, const void* buffer, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), n);
  return static_cast<la_ssize_t>(n);
}

inline void PutLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

inline uint16_t LE16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

// Rewrites the uncompressed size of the named entry in its central directory header and, when
// the local header carries sizes, there too.
inline void PatchDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (std::memcmp(zip.data() + at, "PK\x01\x02", 4) == 0) {
      uint16_t name_len = LE16(zip, at + 28);
      if (zip.compare(at + 46, name_len, name) == 0) PutLE32(zip, at + 24, size);
    } else if (std::memcmp(zip.data() + at, "PK\x03\x04", 4) == 0) {
      uint16_t name_len = LE16(zip, at + 26);
      bool has_sizes = zip.compare(at + 18, 8, std::string(8, '\0')) != 0;
      if (has_sizes && zip.compare(at + 30, name_len, name) == 0) PutLE32(zip, at + 22, size);
    }
  }
}

}  // namespace internal

// A ZIP archive of the entries in order; deflate compresses large test files to little.
inline std::string WriteZip(const std::vector<ZipEntry>& entries, bool deflate = false) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, deflate ? "zip:compression=deflate" : "zip:compression=store");
  archive_write_open(a, &out, nullptr, internal::AppendToString, nullptr);
  for (const ZipEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.type) {
      case ZipEntry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Type::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Type::kLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.mode);
    archive_write_header(a, entry);
    if (e.type == ZipEntry::Type::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  for (const ZipEntry& e : entries) {
    if (e.declared_size >= 0) {
      internal::PatchDeclaredSize(out, e.name, static_cast<uint32_t>(e.declared_size));
    }
  }
  return out;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The valid local package of testdata/local-echo: its manifest and its files as ZIP entries.
inline std::string LocalEchoDir() {
  return std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/local-echo";
}

inline generationengine::pluginrpc::Manifest LocalEchoManifest() {
  Result<generationengine::pluginrpc::Manifest> m =
      generationengine::pluginrpc::ParseManifest(ReadText(LocalEchoDir() + "/manifest.json"));
  return m.ok() ? *m : generationengine::pluginrpc::Manifest{};
}

inline std::vector<ZipEntry> LocalEchoEntries() {
  return {{.name = "manifest.json", .data = ReadText(LocalEchoDir() + "/manifest.json")},
          {.name = "bin/", .type = ZipEntry::Type::kDirectory, .mode = 0755},
          {.name = "bin/echo", .data = ReadText(LocalEchoDir() + "/bin/echo"), .mode = 0755}};
}

// LocalEchoEntries with the manifest replaced.
inline std::vector<ZipEntry> EntriesWithManifest(const generationengine::pluginrpc::Manifest& m) {
  std::vector<ZipEntry> entries = LocalEchoEntries();
  entries[0].data = json::MarshalChecked(m).value_or("{}");
  return entries;
}

// An installation record as a state file holds it.
inline Installation StateRecord(const generationengine::pluginrpc::Manifest& manifest,
                                std::string_view source, std::string_view mode) {
  Installation record;
  record.lifecycle_version = kLifecycleVersion;
  record.manifest = manifest;
  record.source = std::string(source);
  record.installed_at = Time::FromUnix(1700000000);
  record.state = std::string(kStatePending);
  record.mode = std::string(mode);
  return record;
}

inline std::string Encoded(const Installation& record) {
  return EncodeInstallation(record).value_or("");
}

// Routes the process log into memory for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : previous_(log::Default()), handler_(std::make_shared<log::MemoryHandler>()) {
    log::SetDefault(log::Logger(handler_));
  }
  ~CapturedLog() { log::SetDefault(previous_); }
  // The "error" attribute of each record with this message, in order.
  std::vector<std::string> Errors(std::string_view message) const {
    std::vector<std::string> out;
    for (const log::Record& record : handler_->Records()) {
      if (record.message == message) out.push_back(log::MemoryHandler::AttrText(record, "error"));
    }
    return out;
  }
  std::vector<std::string> Plugins(std::string_view message) const {
    std::vector<std::string> out;
    for (const log::Record& record : handler_->Records()) {
      if (record.message == message) {
        out.push_back(log::MemoryHandler::AttrText(record, "plugin"));
      }
    }
    return out;
  }

 private:
  log::Logger previous_;
  std::shared_ptr<log::MemoryHandler> handler_;
};

}  // namespace pluvo::service::pluginstore::testing
