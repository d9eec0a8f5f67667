#pragma once

// Helpers for tests that serve files: a temporary directory tree, the bytes
// a response would send, and a way to be refused files even as root.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/http/http.h"

namespace quorrel::platform::files::testing {

// Tue, 14 Nov 2023 22:13:20 GMT: the modification time of every fixture file.
inline constexpr int64_t kFixtureTime = 1700000000;
inline constexpr std::string_view kFixtureDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// A fresh directory below the system's temporary directory, removed with
// everything in it when the tree goes. Paths are relative to `path()`.
class FileTree {
 public:
  FileTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorrel-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;
  ~FileTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  std::string At(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void File(std::string_view rel, std::string_view content) {
    const std::filesystem::path p = At(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    Touch(rel);
  }
  void Dir(std::string_view rel) { std::filesystem::create_directories(At(rel)); }
  void Symlink(std::string_view rel, std::string_view target) {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    std::filesystem::create_symlink(std::string(target), At(rel));
  }
  void Fifo(std::string_view rel) {
    if (::mkfifo(At(rel).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  }
  void Chmod(std::string_view rel, mode_t mode) {
    if (::chmod(At(rel).c_str(), mode) != 0) throw std::runtime_error("chmod failed");
  }
  void Touch(std::string_view rel, int64_t mtime = kFixtureTime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, At(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("utimensat failed");
    }
  }

 private:
  std::string path_;
};

// The bytes the response would send: its in-memory body, or its parts with
// shared bytes as they are and file regions read from their descriptors.
inline std::string BodyOf(const http::Response& res) {
  if (res.parts.empty()) return res.body;
  std::string out;
  for (const http::BodyPart& part : res.parts) {
    if (part.shared) {
      out += *part.shared;
      continue;
    }
    if (!part.file) {
      out += part.bytes;
      continue;
    }
    std::string chunk(part.file->length, '\0');
    const ssize_t n =
        ::pread(*part.file->fd, chunk.data(), chunk.size(), static_cast<off_t>(part.file->offset));
    chunk.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    out += chunk;
  }
  return out;
}

// Runs `serve` on a thread without the capabilities that let root read and
// search any file, so that files without permissions are refused as they
// would be for any other user. Capabilities belong to each thread, so the
// rest of the process keeps them.
inline http::Response ServeWithoutFileCapabilities(
    const std::function<void(http::Response&)>& serve) {
  http::Response res;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      (void)::syscall(SYS_capset, &header, data);
    }
    serve(res);
  }).join();
  return res;
}

// Whether a thread without those capabilities is refused reading `path`;
// false when this process cannot drop them.
inline bool RefusedWithoutFileCapabilities(const std::string& path) {
  bool refused = false;
  (void)ServeWithoutFileCapabilities([&](http::Response&) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    refused = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
  });
  return refused;
}

}  // namespace quorrel::platform::files::testing
