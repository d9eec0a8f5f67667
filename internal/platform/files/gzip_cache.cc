#include "internal/platform/files/gzip_cache.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/platform/http/content_coding.h"

namespace quorrel::platform::files {
namespace {

// The whole content of `fd`, `size` bytes long; empty when it cannot be read
// or is no longer that long.
std::optional<std::string> readWhole(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

bool IsCompressible(std::string_view type) {
  const std::string_view media = type.substr(0, type.find(';'));
  return media.starts_with("text/") || media.ends_with("javascript") || media.ends_with("json") ||
         media.ends_with("xml") || media == "image/svg+xml";
}

std::shared_ptr<const std::string> GzipCache::Get(const std::string& path, int fd, const struct stat& st) {
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return nullptr;
  const Version version{.dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
  // Held while a new version is read and compressed: files are small, this
  // happens once per version, and callers asking meanwhile want its result.
  const std::lock_guard lock(mu_);
  if (const auto it = kept_.find(path); it != kept_.end()) {
    if (it->second.version == version) return it->second.gzip;
    total_ -= it->second.gzip->size();
    kept_.erase(it);
  }
  const std::optional<std::string> plain = readWhole(fd, static_cast<std::size_t>(st.st_size));
  if (!plain) return nullptr;
  auto gzip = std::make_shared<const std::string>(http::Gzip(*plain));
  if (total_ + gzip->size() > kMaxTotalBytes) {
    kept_.clear();
    total_ = 0;
  }
  total_ += gzip->size();
  kept_.insert_or_assign(path, Kept{.version = version, .gzip = gzip});
  return gzip;
}

}  // namespace quorrel::platform::files
