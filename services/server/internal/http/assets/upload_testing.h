// Test support for the upload routes: a multipart upload cut off after part of its file,
// and the nameless staging files the server process holds open below a directory.
//
//   httpserver::testing::RawClient client(port);
//   client.Send(CutOffUploadHead("/api/v1/media-assets", 8 << 20) + std::string(1 << 20, 'x'));
//   EXPECT_TRUE(WaitForStagedFiles(root, 1));  // staged where the upload is stored
//   client.Close();
//   EXPECT_TRUE(WaitForStagedFiles(root, 0));  // and gone with the connection
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace pluvo::http::assets::uploadtest {

inline constexpr char kCutOffBoundary[] = "cutoffboundary7f3a";

// A request head and the form up to the file part's bytes, declaring a file of file_bytes;
// extra_parts are complete parts sent before the file.
inline std::string CutOffUploadHead(const std::string& path, size_t file_bytes,
                                    const std::string& extra_parts = "") {
  const std::string dash = std::string("--") + kCutOffBoundary;
  const std::string preamble = extra_parts + dash +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"cut.bin\"\r\nContent-Type: video/mp4\r\n\r\n";
  const std::string epilogue = "\r\n" + dash + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Type: multipart/form-data; boundary=" + kCutOffBoundary + "\r\n" +
         "Content-Length: " + std::to_string(preamble.size() + file_bytes + epilogue.size()) +
         "\r\n\r\n" + preamble;
}

// A complete text part of a CutOffUploadHead form.
inline std::string FormValuePart(const std::string& name, const std::string& value) {
  return std::string("--") + kCutOffBoundary + "\r\nContent-Disposition: form-data; name=\"" +
         name + "\"\r\n\r\n" + value + "\r\n";
}

// The files without a name (made with O_TMPFILE, or removed) that this process holds open
// directly in dir.
inline int StagedFilesIn(const std::string& dir) {
  int found = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  const std::string prefix = dir + "/";
  while (dirent* entry = ::readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.rfind(prefix, 0) != 0 || path.size() < deleted.size() ||
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) != 0 ||
        path.find('/', prefix.size()) != std::string::npos) {
      continue;
    }
    ++found;
  }
  ::closedir(fds);
  return found;
}

// Waits up to ten seconds until StagedFilesIn(dir) is count; whether it was.
inline bool WaitForStagedFiles(const std::string& dir, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (StagedFilesIn(dir) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pluvo::http::assets::uploadtest
