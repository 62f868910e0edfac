// SmallDisk: a file system of its own (a tmpfs) at a directory, to fill up and free again as
// other writers on a shared disk would. Mounting needs root; Mounted() says whether it is.
//
//   testing::SmallDisk disk(Workspace(), "48m");
//   if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
//   disk.Fill();
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace pluvo::cmd::testing {

class SmallDisk {
 public:
  SmallDisk(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string(
                 "a full disk needs a file system of its own, and mounting a tmpfs was "
                 "refused here (") +
             std::strerror(errno) + "): run the test as root to cover it";
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

  // Takes every byte the file system has left but about leave bytes.
  void Fill(size_t leave = 0) {
    const std::string filler = dir_ + "/.filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(1 << 16, 'f');
    for (size_t size = chunk.size(); size > 0;) {
      if (::write(fd, chunk.data(), size) < 0) {
        ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        size /= 2;
      }
    }
    if (leave > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      ASSERT_EQ(::ftruncate(fd, end > static_cast<off_t>(leave) ? end - leave : 0), 0)
          << std::strerror(errno);
    }
    ::close(fd);
  }
  void Free() { std::filesystem::remove(dir_ + "/.filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace pluvo::cmd::testing
