/*
 * Turns a request path, or a fixed name, into a file, a redirect or an error. The path is checked,
 * cleaned and joined to the root; what it names is then opened, and the status of the open
 * descriptor decides which answer it gets. Content passes the conditional fields first, then gets
 * its media type, then its ranges, and only a whole answer is considered for gzip. Both entry
 * points end in one step that reduces a HEAD answer to its length. Requests share the root string
 * and the gzip cache, while the boundary generator belongs to the thread.
 */
#include "internal/platform/files/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "internal/platform/files/byte_range.h"
#include "internal/platform/files/content_type.h"
#include "internal/platform/files/gzip_cache.h"
#include "internal/platform/files/http_date.h"
#include "internal/platform/http/content_coding.h"

namespace quorrel::platform::files {
namespace {

using http::BodyPart;
using http::FileRegion;
using http::Request;
using http::Response;

constexpr std::string_view kIndexFile = "index.html";

// Compares whole segments, so "a..b" and "..." pass while "..", "/.." and "a/../b" are caught.
// Without a further '/', substr(0, npos) takes the rest, so the last segment is checked before the
// loop ends.
bool hasDotDotSegment(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// A NUL has to be refused because the path reaches open() as a C string: "/index.html\0.js" would
// open index.html while its type was looked up for ".js".
bool isInvalidPath(std::string_view path) {
  return hasDotDotSegment(path) || path.find('\0') != std::string_view::npos;
}

// The path's segments without empty and "." ones, joined by '/', without a
// leading '/'. REQUIRES: no ".." segment.
std::string relativeClean(std::string_view path) {
  // "/a//./b/" becomes "a/b", and "/" or "/." becomes the empty string, which stands for the root.
  // A trailing slash is lost here, so a caller that needs it must look at the original path.
  std::string out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty() && segment != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(segment);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view lastSegment(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// An empty root becomes ".", so back() has a character to read and the result stays relative to
// the working directory. A root of "/" gets no second slash.
std::string join(const std::string& root, std::string_view rel) {
  std::string out = root.empty() ? std::string(".") : root;
  if (!rel.empty()) {
    if (out.back() != '/') out.push_back('/');
    out.append(rel);
  }
  return out;
}

bool isHead(const Request& req) { return req.method == "HEAD"; }
bool isGetOrHead(const Request& req) { return req.method == "GET" || isHead(req); }

// The query is appended as received, undecoded, so "./" with raw query "x=1" gives "./?x=1".
void redirect(Response& res, const Request& req, std::string location) {
  if (req.has_query) {
    location.push_back('?');
    location.append(req.raw_query);
  }
  res.headers.Set("Location", std::move(location));
  res.status = 301;
}

void writeInvalidPath(Response& res) { http::WriteError(res, 400, "invalid URL path"); }

// ENOTDIR arises when a path goes on below a regular file, as in "/digits.txt/more", and counts as
// not found. Anything unlisted, such as ELOOP from a symlink loop, becomes a 500.
void writeSystemError(Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    http::WriteError(res, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    http::WriteError(res, 403, "403 Forbidden");
  } else {
    http::WriteError(res, 500, "500 Internal Server Error");
  }
}

// An open file and its status, read from the same descriptor so that both
// describe one file even if the name is replaced meanwhile.
struct OpenFile {
  // Closed by the deleter when the last owner lets go. The body regions are given this pointer
  // too, since the answer is sent after the OpenFile itself is gone.
  std::shared_ptr<const int> fd;
  struct stat st;
};

// Returns errno on failure.
std::expected<OpenFile, int> openFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Regular files
  // ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  OpenFile file{std::shared_ptr<const int>(new int(fd),
                                           [](const int* p) {
                                             ::close(*p);
                                             delete p;
                                           }),
                {}};
  // errno is copied into the result before `file` is destroyed, so the close() in the deleter
  // cannot change the reported error.
  if (::fstat(fd, &file.st) != 0) return std::unexpected(errno);
  return file;
}

enum class Precondition { kProceed, kNotModified, kFailed };

// Without entity tags only "*" matches a list of them.
bool entityTagListMatches(std::string_view list) {
  while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
  return list == "*";
}

Precondition evaluatePreconditions(const Request& req, std::optional<int64_t> modified) {
  // The presence of If-Match alone switches off If-Unmodified-Since, even when If-Match holds. A
  // date that does not parse, or a file without a usable time, leaves the condition out.
  if (const std::string* v = req.headers.Get("If-Match")) {
    if (!entityTagListMatches(*v)) return Precondition::kFailed;
  } else if (const std::string* since = req.headers.Get("If-Unmodified-Since");
             since != nullptr && modified) {
    const std::optional<int64_t> date = ParseHTTPDate(*since);
    if (date && *modified > *date) return Precondition::kFailed;
  }
  // A list other than "*" matches nothing, yet it still keeps If-Modified-Since from being read:
  // an entity tag with a later date gets the full answer.
  if (const std::string* v = req.headers.Get("If-None-Match")) {
    if (entityTagListMatches(*v)) {
      return isGetOrHead(req) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (const std::string* since = req.headers.Get("If-Modified-Since");
             since != nullptr && modified && isGetOrHead(req)) {
    const std::optional<int64_t> date = ParseHTTPDate(*since);
    // A date after the modification time also means not modified, hence <= rather than equality.
    if (date && *modified <= *date) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// Whether a Range header may be honoured given If-Range: only a date equal
// to Last-Modified validates, since no entity tag is ever sent.
bool ifRangeHolds(const Request& req, std::optional<int64_t> modified) {
  // Without If-Range the Range header stands. An entity tag does not parse as a date, so it fails
  // and the whole file is sent.
  const std::string* v = req.headers.Get("If-Range");
  if (v == nullptr) return true;
  const std::optional<int64_t> date = ParseHTTPDate(*v);
  return date && modified && *date == *modified;
}

std::string randomBoundary() {
  // One generator per thread lets concurrent requests draw boundaries without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    uint64_t bits = rng();
    // Each 64-bit draw gives 15 hex digits, four bits at a time, so the boundary has 30
    // characters.
    for (int j = 0; j < 15; ++j, bits >>= 4) out.push_back(kHex[bits & 0xF]);
  }
  return out;
}

// The last position is inclusive: start 0 and length 4 of 10 bytes give "bytes 0-3/10". REQUIRES:
// r.length > 0, or the subtraction would name a byte before the start.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

BodyPart region(const OpenFile& file, uint64_t offset, uint64_t length) {
  return BodyPart{.bytes = {},
                  .file = FileRegion{.fd = file.fd, .offset = offset, .length = length}};
}

// The gzip form of `file`, opened at `path`, for a whole answer of media
// type `type` to `req`; null when it goes out as it is.
std::shared_ptr<const std::string> gzipForm(GzipCache* gzip, const Request& req, const std::string& path,
                                            const OpenFile& file, std::string_view type) {
  // The type and the request are checked first, so the cache is asked only for an answer that will
  // go out coded.
  if (gzip == nullptr || !IsCompressible(type)) return nullptr;
  const auto size = static_cast<std::size_t>(file.st.st_size);
  if (http::AnswerCoding(http::RequestCoding(req), size) != http::Coding::kGzip) return nullptr;
  return gzip->Get(path, *file.fd, file.st);
}

// Answers with the content of `file`, opened at `path`; `name` gives the
// extension. With `gzip`, a whole answer goes out gzip-coded when the
// request accepts it; ranges are always of the file as it is.
void serveContent(Response& res, const Request& req, const OpenFile& file, const std::string& path,
                  std::string_view name, GzipCache* gzip) {
  // Set before any branch, because an uncoded answer or a 304 also depends on Accept-Encoding as
  // far as a shared cache is concerned.
  if (gzip != nullptr) http::AddVaryAcceptEncoding(res);
  const auto size = static_cast<uint64_t>(file.st.st_size);
  // The nanoseconds are dropped because HTTP dates carry whole seconds; with them, a file could
  // seem newer than its own Last-Modified.
  const int64_t mtime = file.st.st_mtim.tv_sec;
  const std::optional<int64_t> modified =
      mtime > 0 && mtime < kHTTPDateLimit ? std::optional(mtime) : std::nullopt;

  switch (evaluatePreconditions(req, modified)) {
    case Precondition::kFailed:
      http::WriteError(res, 412, "412 Precondition Failed");
      return;
    case Precondition::kNotModified:
      // A Content-Type the caller set beforehand is removed as well, since a 304 carries no
      // content to describe.
      res.headers.Del("Content-Type");
      res.headers.Del("Content-Length");
      if (modified) res.headers.Set("Last-Modified", FormatHTTPDate(*modified));
      res.status = 304;
      return;
    case Precondition::kProceed:
      break;
  }

  std::string type;
  if (const std::string* preset = res.headers.Get("Content-Type")) {
    type = *preset;
  } else if (const std::string_view by_name = TypeByFileName(name); !by_name.empty()) {
    type = by_name;
  } else {
    std::array<char, kSniffLength> head{};
    // pread leaves the shared descriptor's offset alone. A file shorter than the buffer gives a
    // smaller n, and only those n bytes are sniffed, not the zero padding.
    const ssize_t n = ::pread(*file.fd, head.data(), head.size(), 0);
    if (n < 0) {
      http::WriteError(res, 500, "500 Internal Server Error");
      return;
    }
    type = SniffContentType(std::string_view(head.data(), static_cast<std::size_t>(n)));
  }

  // Range handling is defined for GET; HEAD mirrors GET's headers. An empty
  // file has no byte to point at, so it is always sent whole.
  std::vector<ByteRange> ranges;
  const std::string* range_header = req.headers.Get("Range");
  if (range_header != nullptr && isGetOrHead(req) && size > 0 && ifRangeHolds(req, modified)) {
    RangeRequest parsed = ParseRange(*range_header, size);
    if (parsed.kind == RangeRequest::Kind::kUnsatisfiable) {
      http::WriteError(res, 416, "416 Range Not Satisfiable");
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      res.headers.Set("Accept-Ranges", "bytes");
      return;
    }
    // Stays empty when the header is to be ignored, for example "bytes=5-1", and the whole file
    // then goes out with 200.
    ranges = std::move(parsed.ranges);
  }

  if (modified) res.headers.Set("Last-Modified", FormatHTTPDate(*modified));
  res.headers.Set("Accept-Ranges", "bytes");
  res.body.clear();
  res.parts.clear();
  if (ranges.empty()) {
    res.status = 200;
    if (!type.empty()) res.headers.Set("Content-Type", type);
    // Reached only without ranges, so byte positions never refer to coded bytes. A null result
    // falls back to the file region, or to no part at all for an empty file.
    if (auto coded = gzipForm(gzip, req, path, file, type)) {
      http::MarkGzip(res);
      res.parts.push_back(BodyPart{.shared = std::move(coded)});
    } else if (size > 0) {
      res.parts.push_back(region(file, 0, size));
    }
  } else if (ranges.size() == 1) {
    res.status = 206;
    if (!type.empty()) res.headers.Set("Content-Type", type);
    res.headers.Set("Content-Range", contentRange(ranges[0], size));
    res.parts.push_back(region(file, ranges[0].start, ranges[0].length));
  } else {
    res.status = 206;
    const std::string boundary = randomBoundary();
    res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The CRLF before a later delimiter ends the preceding range's bytes; the first delimiter
      // has nothing before it to end.
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head += "\r\n";
      if (!type.empty()) head += "Content-Type: " + type + "\r\n";
      head += "Content-Range: " + contentRange(ranges[i], size) + "\r\n\r\n";
      res.parts.push_back(BodyPart{.bytes = std::move(head), .file = std::nullopt});
      res.parts.push_back(region(file, ranges[i].start, ranges[i].length));
    }
    res.parts.push_back(BodyPart{.bytes = "\r\n--" + boundary + "--\r\n", .file = std::nullopt});
  }
  // Computed last, since the length depends on whether the parts are coded bytes, one region or
  // several regions with their part headers.
  res.headers.Set("Content-Length", std::to_string(res.BodyLength()));
}

// HEAD answers announce the length of the body GET would get and send none.
void finish(Response& res, const Request& req) {
  if (!isHead(req) || res.status == 304) return;
  // The length must be taken before the parts are cleared. Error pages pass here too: HEAD of a
  // missing file announces the 19 bytes of its text.
  res.head_length = res.BodyLength();
  res.body.clear();
  res.parts.clear();
}

}  // namespace

FileServer::FileServer(std::string root, bool compression)
    : root_(std::move(root)), gzip_(compression ? std::make_unique<GzipCache>() : nullptr) {}

// Defined here because the header only declares GzipCache, and unique_ptr needs the complete type
// to delete it.
FileServer::~FileServer() = default;

void FileServer::Serve(Response& res, const Request& req) const {
  const std::string_view path = req.path;
  if (isInvalidPath(path)) {
    writeInvalidPath(res);
  } else if (path.ends_with("/index.html")) {
    redirect(res, req, "./");
  } else {
    const std::string rel = relativeClean(path);
    // Read from the original path, as `rel` no longer shows the slash. An empty path counts as the
    // root directory.
    const bool trailing_slash = path.empty() || path.back() == '/';
    const std::string file_path = join(root_, rel);
    std::expected<OpenFile, int> file = openFile(file_path);
    if (!file) {
      writeSystemError(res, file.error());
    } else if (S_ISDIR(file->st.st_mode)) {
      if (!trailing_slash) {
        // Relative to the parent, "/docs" leads to "docs/", after which relative links in the
        // index resolve inside the directory.
        redirect(res, req, std::string(lastSegment(rel)) + "/");
      } else {
        const std::string index_rel = rel.empty() ? std::string(kIndexFile) : rel + "/index.html";
        const std::string index_path = join(root_, index_rel);
        std::expected<OpenFile, int> index = openFile(index_path);
        if (!index) {
          // No listing stands in for a missing index.
          writeSystemError(res, index.error() == ENOENT ? EACCES : index.error());
        } else if (!S_ISREG(index->st.st_mode)) {
          writeSystemError(res, EACCES);
        } else {
          serveContent(res, req, *index, index_path, kIndexFile, gzip_.get());
        }
      }
    } else if (!S_ISREG(file->st.st_mode)) {
      writeSystemError(res, EACCES);
    } else if (rel.empty()) {
      // The root itself is a file: there is no directory to serve from.
      writeSystemError(res, ENOTDIR);
    } else if (trailing_slash) {
      // The trailing slash makes a client treat the file as a directory, so "../digits.txt" from
      // "/digits.txt/" leads back to "/digits.txt".
      redirect(res, req, "../" + std::string(lastSegment(rel)));
    } else {
      serveContent(res, req, *file, file_path, lastSegment(rel), gzip_.get());
    }
  }
  finish(res, req);
}

void FileServer::ServeFile(Response& res, const Request& req, std::string_view name) const {
  // The request path is not opened here, so it is not checked for NUL; `name` is opened and gets
  // the full check.
  if (hasDotDotSegment(req.path)) {
    writeInvalidPath(res);
  } else if (req.path.ends_with("/index.html")) {
    redirect(res, req, "./");
  } else if (isInvalidPath(name)) {
    writeInvalidPath(res);
  } else {
    const std::string rel = relativeClean(name);
    const std::string file_path = join(root_, rel);
    std::expected<OpenFile, int> file = openFile(file_path);
    if (!file) {
      writeSystemError(res, file.error());
    } else if (!S_ISREG(file->st.st_mode)) {
      writeSystemError(res, EACCES);
    } else {
      serveContent(res, req, *file, file_path, lastSegment(rel), gzip_.get());
    }
  }
  finish(res, req);
}

}  // namespace quorrel::platform::files
