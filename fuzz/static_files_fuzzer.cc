// Serves arbitrary requests from a small directory made at start-up, through
// the file server and through the single-page application's handler.
//
// A secret file and a look-alike directory sit beside the served root. No
// answer may carry their bytes, every file region must belong to a file
// inside the root and lie within it, and the announced length must be the
// body's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/server/static_app.h"
#include "fuzz/fuzz_util.h"
#include "internal/platform/files/file_server.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Fail;
using quorrel::fuzz::Printable;
namespace fs = std::filesystem;
namespace http = quorrel::platform::http;

// Written to the files beside the root and to none below it. It is searched for as a whole in
// bodies, parts and file regions, so no served fixture file may ever contain it.
constexpr std::string_view kSecret = "SECRET-6d1f0b27-never-served";

struct Fixture {
  std::string base;  // holds root/ and what must stay out of reach
  std::string root;
  // Device and inode identify a file whatever path or link led to it, so an open descriptor can be
  // checked without knowing its name.
  std::set<std::pair<dev_t, ino_t>> served_files;  // every regular file below root
  std::vector<std::pair<std::string, http::HandlerFunc>> handlers;
};

// Set once by makeFixture and then shared by all inputs. The object itself is never freed; only
// its directory is removed.
Fixture* fixture = nullptr;

// Errors from creating the parent directories are not examined here, as opening the file then
// fails and the final check reports it.
void writeFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a failed write is known before the stream's state is tested.
  out.close();
  if (!out) Fail("cannot write fixture file", path);
}

// Runs on a normal exit only. Fail aborts, and abort runs no atexit handlers, so the directory
// stays behind after a broken property.
void removeFixture() {
  if (fixture == nullptr) return;
  std::error_code ec;
  fs::remove_all(fixture->base, ec);
}

void makeFixture() {
  fixture = new Fixture();
  std::error_code ec;
  // mkdtemp needs the six trailing X's and replaces them in place, so afterwards the string is the
  // path of the new directory.
  std::string pattern = (fs::temp_directory_path(ec) / "quorrel-fuzz-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) Fail("cannot make the fixture directory", pattern);
  fixture->base = pattern;
  fixture->root = pattern + "/root";
  // Registered once base is set, since removeFixture deletes whatever base names.
  std::atexit(removeFixture);

  const std::string& r = fixture->root;
  writeFile(r + "/index.html", "<!doctype html><title>app</title><p>index</p>\n");
  writeFile(r + "/app.js", "console.log('app');\n");
  writeFile(r + "/style.css", "body { margin: 0 }\n");
  // Has no extension and begins with the PNG signature, so only its content tells its type.
  writeFile(r + "/noext", "\x89PNG\r\n\x1a\n0123456789abcdef");
  // No file region can be valid for an empty file, as checkResponse requires a length above zero.
  writeFile(r + "/empty.txt", "");
  writeFile(r + "/a/b.txt", "0123456789abcdefghijklmnopqrstuvwxyz\n");
  writeFile(r + "/a/index.html", "<p>a</p>\n");
  writeFile(r + "/a/c/d.json", "{\"d\":1}\n");
  fs::create_directories(r + "/noindex", ec);
  fs::create_symlink("a/b.txt", r + "/link.txt", ec);
  fs::create_symlink("a", r + "/linkdir", ec);
  // Beside the root: a file, and a directory whose name the root's is a prefix
  // of, for servers that compare path prefixes.
  const std::string secret(kSecret);
  writeFile(fixture->base + "/secret.txt", secret);
  writeFile(fixture->base + "/rootx/index.html", secret);
  writeFile(fixture->base + "/rootx/secret.txt", secret);
  // Shares its name with the root's own index, so an index lookup one directory too high shows up
  // as the secret.
  writeFile(fixture->base + "/index.html", secret);

  for (const fs::directory_entry& e : fs::recursive_directory_iterator(r, ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fixture->served_files.insert({st.st_dev, st.st_ino});
    }
  }
  // Eight files are written below the root. link.txt adds none, since stat follows it to a/b.txt,
  // and linkdir is a directory that the iterator does not enter. Adding a file above means raising
  // this number.
  if (ec || fixture->served_files.size() != 8) Fail("fixture tree incomplete", r);

  // The lambda's shared pointer keeps the server alive after makeFixture returns.
  auto files = std::make_shared<quorrel::platform::files::FileServer>(r);
  fixture->handlers.emplace_back("FileServer::Serve", [files](http::Response& res, const http::Request& req) {
    files->Serve(res, req);
  });
  // The same root spelled with a trailing slash must keep the same promises.
  auto slashed = std::make_shared<quorrel::platform::files::FileServer>(r + "/");
  fixture->handlers.emplace_back("FileServer::Serve, root with '/'",
                                 [slashed](http::Response& res, const http::Request& req) {
                                   slashed->Serve(res, req);
                                 });
  fixture->handlers.emplace_back("staticAppHandler", quorrel::server::staticAppHandler(r));
}

bool holdsSecret(std::string_view bytes) { return bytes.find(kSecret) != std::string_view::npos; }

// Looks at each place an answer can carry bytes: the body, the bytes of a part, and a region of an
// open file. Files are judged by their descriptor, so a link or an odd path cannot disguise which
// one was opened.
void checkResponse(const http::Response& res, const http::Request& req, const std::string& detail) {
  Check(!holdsSecret(res.body), "the body holds the secret", detail);
  for (const http::BodyPart& part : res.parts) {
    Check(!holdsSecret(part.bytes), "a body part holds the secret", detail);
    if (!part.file) continue;
    const http::FileRegion& region = *part.file;
    Check(region.fd != nullptr, "a file region without a descriptor", detail);
    struct stat st {};
    Check(::fstat(*region.fd, &st) == 0, "a file region's descriptor is not open", detail);
    Check(fixture->served_files.contains({st.st_dev, st.st_ino}), "a file outside the root is served",
          detail);
    const auto file_size = static_cast<uint64_t>(st.st_size);
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. In the 37 bytes of a/b.txt, offset 30 allows a length of at most 7.
    Check(region.length > 0 && region.offset < file_size && region.length <= file_size - region.offset,
          "a file region is empty or reaches past the end of its file", detail);
    // Allocated only after the check above has bounded the length by the file's size.
    std::string bytes(region.length, '\0');
    const ssize_t n = ::pread(*region.fd, bytes.data(), bytes.size(), static_cast<off_t>(region.offset));
    Check(n == static_cast<ssize_t>(bytes.size()), "a file region cannot be read", detail);
    Check(!holdsSecret(bytes), "a file region holds the secret", detail);
  }
  if (req.method == "HEAD" && res.status != 304) {
    Check(res.body.empty() && res.parts.empty(), "an answer to HEAD has a body", detail);
  }
  if (const std::string* length = res.headers.Get("Content-Length"); length != nullptr) {
    // An answer to HEAD announces a length without carrying it: for a/b.txt head_length would be
    // 37 while body and parts are empty.
    const uint64_t body = res.head_length ? *res.head_length : res.BodyLength();
    Check(*length == std::to_string(body), "Content-Length is not the body's length",
          detail + "\nContent-Length: " + *length + ", body " + std::to_string(body));
  }
  // With several ranges, HTTP puts a Content-Range inside each part of the multipart body, so the
  // header is required for a single part only.
  if (res.status == 206 && res.parts.size() == 1) {
    Check(res.headers.Get("Content-Range") != nullptr, "a single range without Content-Range", detail);
  }
}

}  // namespace

// libFuzzer calls this once before the first input, so the tree is built a single time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFixture();
  return 0;
}

// Gives the same request to each handler with a fresh response. Nothing cleans the path first:
// "GET /%2e%2e/secret.txt" arrives as "/../secret.txt", which names a real file beside the root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quorrel::fuzz::AsText(data, size);
  const http::Request req = quorrel::fuzz::ReadRequest(text);
  for (const auto& [name, handler] : fixture->handlers) {
    http::Response res;
    handler(res, req);
    checkResponse(res, req, name + ": " + Printable(text));
  }
  return 0;
}
