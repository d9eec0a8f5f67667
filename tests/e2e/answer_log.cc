#include "tests/e2e/answer_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

// Enough of a request line to name the method and a target the server would
// read; longer ones are refused with 431 whatever follows.
constexpr std::size_t kRequestLineKept = 4096;

// Of each kind of answer, the first kEveryUpTo are recorded, then those whose
// number is a power of two.
constexpr uint64_t kEveryUpTo = 16;
// Bodies larger than this are recorded once a kind.
constexpr std::size_t kLargeBody = 256 * 1024;

struct KindCount {
  uint64_t seen = 0;
  bool large_recorded = false;
};

struct Log {
  std::mutex mu;
  std::map<uint16_t, std::string> listeners;
  std::map<std::string, KindCount> kinds;
  int fd = -2;  // -2: not opened yet; -1: recording is off
};

Log& answerLog() {
  static auto* const kLog = new Log;  // never destroyed: threads may record at exit
  return *kLog;
}

// REQUIRES: answerLog().mu held.
int logFile() {
  Log& l = answerLog();
  if (l.fd != -2) return l.fd;
  // Stored before anything is tried, so that an unset or empty variable is remembered as off and
  // the environment is read just once per process.
  l.fd = -1;
  const char* dir = std::getenv("QUORREL_TEST_RECORD_ANSWERS");
  if (dir == nullptr || *dir == '\0') return l.fd;
  const std::string path = std::string(dir) + "/answers-" + std::to_string(::getpid()) + ".jsonl";
  // A failed open also leaves -1, the value for off, so the failure is reported once and later
  // answers are skipped. O_CLOEXEC keeps the descriptor out of programs this process executes.
  l.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (l.fd < 0) ADD_FAILURE() << "cannot record answers in " << path;
  return l.fd;
}

// `bytes` as a JSON string; bytes outside ASCII are written as the code
// points of the same value, which is all a request line or header needs.
void appendJSONString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : bytes) {
    // Plain char may be signed: a byte such as 0xe9 would then be negative and give a negative
    // index into kHex.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over and are padded to four characters: "M" gives "TQ==" and "Hi"
  // gives "SGk=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The route of `target` for counting kinds: its path without the query,
// with everything after /api/todos/ but the batch route taken as one
// identifier.
std::string_view routeOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kTodo = "/api/todos/";
  if (target.starts_with(kTodo) && target != "/api/todos/batch") return "/api/todos/{id}";
  return target;
}

// The kind of an answer, as the file comment describes.
std::string kindOf(std::string_view test, std::string_view listener, std::string_view request_line,
                   const HTTPResponse& res) {
  const std::size_t sp = request_line.find(' ');
  const std::string_view method = request_line.substr(0, sp);
  std::string_view target = sp == std::string_view::npos ? "" : request_line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  const std::string status = std::to_string(res.status);
  const std::string type = res.Header("content-type");
  const std::string coding = res.Header("content-encoding");
  const std::string_view parts[] = {test, listener, method, routeOf(target), status, type, coding};
  std::string kind;
  for (const std::string_view part : parts) {
    kind += part;
    kind += '\n';
  }
  return kind;
}

bool isPowerOfTwo(uint64_t n) { return (n & (n - 1)) == 0; }

std::string currentTest() {
  // Null while no test is running, for example in a suite's set-up; the line then carries an empty
  // test name.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

void NoteListener(uint16_t port, std::string_view listener) {
  std::lock_guard lock(answerLog().mu);
  answerLog().listeners[port] = std::string(listener);
}

void ForgetListener(uint16_t port) {
  std::lock_guard lock(answerLog().mu);
  answerLog().listeners.erase(port);
}

std::map<uint16_t, std::string> ListenersOf(const std::map<std::string, std::string>& env) {
  std::map<uint16_t, std::string> out;
  auto add = [&](const char* name, std::string_view fallback, const char* listener) {
    const auto it = env.find(name);
    const std::string address = it == env.end() || it->second.empty() ? std::string(fallback) : it->second;
    // The last colon, so that the colons inside an address such as [::1]:8080 are skipped.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return;
    const int port = std::atoi(address.c_str() + colon + 1);
    if (port > 0 && port < 65536) out[static_cast<uint16_t>(port)] = listener;
  };
  add("QUORREL_HTTP_ADDR", ":8080", "api");
  // The empty fallback has no colon, so an unset admin address adds no entry.
  add("QUORREL_ADMIN_ADDR", "", "admin");
  return out;
}

void RecordAnswer(uint16_t port, std::string_view request, const HTTPResponse& res) {
  std::string_view request_line = request.substr(0, request.find("\r\n"));
  request_line = request_line.substr(0, kRequestLineKept);
  const std::string test = currentTest();
  std::string line;
  {
    std::lock_guard lock(answerLog().mu);
    if (logFile() < 0) return;
    const auto it = answerLog().listeners.find(port);
    if (it == answerLog().listeners.end()) return;
    KindCount& count = answerLog().kinds[kindOf(test, it->second, request_line, res)];
    ++count.seen;
    if (count.seen > kEveryUpTo && !isPowerOfTwo(count.seen)) return;
    if (res.body.size() > kLargeBody) {
      if (count.large_recorded) return;
      count.large_recorded = true;
    }
    line = "{\"listener\":\"" + it->second + "\",";
  }
  line += "\"request\":";
  appendJSONString(line, request_line);
  line += ",\"status\":" + std::to_string(res.status) + ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : res.headers) {
    if (!first) line += ',';
    first = false;
    appendJSONString(line, name);
    line += ':';
    appendJSONString(line, value);
  }
  line += "},\"body\":\"" + base64(res.body) + "\",\"test\":";
  appendJSONString(line, test);
  line += "}\n";
  // One write per line, on a file opened for appending: lines of threads and
  // processes never interleave.
  std::lock_guard lock(answerLog().mu);
  if (::write(answerLog().fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "an answer could not be recorded";
  }
}

}  // namespace quorrel::e2e
