#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorrel::platform::files {

// Whether content of the media type `type` (a Content-Type value) gains from
// gzip: text, JavaScript, JSON, XML and SVG. Images, fonts and archives
// other than those are compressed already.
bool IsCompressible(std::string_view type);

// The gzip forms of files, each made once per version of a file and shared
// by every answer that sends that version. A version is the file's device,
// inode, size and modification time, so a file replaced or rewritten in
// place gets a new gzip form at its next request and the old one is
// dropped. Bounded: files larger than kMaxFileBytes are never kept, and
// when the forms kept would pass kMaxTotalBytes, all are dropped and made
// again as they are asked for. Thread-safe; share one instance.
class GzipCache final {
 public:
  static constexpr uint64_t kMaxFileBytes = 8u << 20;
  static constexpr std::size_t kMaxTotalBytes = 64u << 20;

  // The gzip form of the open file `fd`, whose status is `st`, found at
  // `path`. Null when it is too large to keep or cannot be read whole, in
  // which case the caller sends it as it is. The first request for a version
  // reads and compresses it, holding other callers meanwhile.
  std::shared_ptr<const std::string> Get(const std::string& path, int fd, const struct stat& st);

 private:
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const Version& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  struct Kept {
    Version version;
    std::shared_ptr<const std::string> gzip;
  };

  std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;  // guarded by mu_
  std::size_t total_ = 0;                           // guarded by mu_: bytes of gzip kept
};

}  // namespace quorrel::platform::files
