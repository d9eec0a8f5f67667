// Compressed answers on the real binary and a real MariaDB: the list and a
// todo gzip-coded for clients that ask, their tags in both codings, the web
// application's files, and a server with compression off.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "internal/platform/http/testing/gunzip.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;
using platform::http::testing::Gunzip;

// Offers two codings; the tests below expect gzip to be the one chosen.
const std::pair<std::string, std::string> kAcceptGzip{"Accept-Encoding", "gzip, deflate"};

std::string webDir() { return std::string(QUORREL_SOURCE_DIR) + "/web"; }

// A batch of `n` todos such as people write: short titles, a little text.
std::string batchOf(int n) {
  std::string body = R"({"todos":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    // The repeated wording compresses well. The day runs from 10 to 27 and so always has two
    // digits: i = 17 gives 2025-03-27, and i = 18 starts again at 2025-03-10.
    body += R"({"title":"Call the plumber about the kitchen sink )" + std::to_string(i) +
            R"(","content":"Before Friday; ask about the price first.","dueAt":"2025-03-)" +
            std::to_string(10 + i % 18) + R"("})";
  }
  return body + "]}";
}

class CompressionTest : public ServerTest {
 protected:
  CompressionTest() : ServerTest({{"QUORREL_STATIC_DIR", webDir()}}) {}
};

TEST_F(CompressionTest, ListOfAHundredTodosIsTheSameBytesGzipCoded) {
  ASSERT_EQ(Do("PUT", "/api/todos/batch", batchOf(100)).status, 204);
  const HTTPResponse plain = Do("GET", "/api/todos");
  const HTTPResponse coded = Do("GET", "/api/todos", "", {kAcceptGzip});
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(coded.status, 200);
  EXPECT_EQ(plain.Header("content-encoding"), "");
  EXPECT_EQ(coded.Header("content-encoding"), "gzip");
  // Both forms must carry Vary, the plain one too, or a cache could hand one client the form meant
  // for another.
  EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");
  EXPECT_EQ(coded.Header("vary"), "Accept-Encoding");
  EXPECT_EQ(coded.Header("content-type"), "application/json");
  // The length counts the bytes sent, after coding, not those of the list.
  EXPECT_EQ(coded.Header("content-length"), std::to_string(coded.body.size()));
  // Gunzip yields an optional, so data that can't be unpacked compares unequal and fails here.
  EXPECT_EQ(Gunzip(coded.body), plain.body);
  EXPECT_EQ(json::parse(plain.body).as_array().size(), 100u);
  std::cout << "list of 100 todos: " << plain.body.size() << " bytes plain, " << coded.body.size()
            << " gzip-coded\n";
  EXPECT_GE(plain.body.size(), 4 * coded.body.size());

  const std::string tag = plain.Header("etag");
  const std::string gzip_tag = coded.Header("etag");
  // The suffix goes inside the closing quote: a plain tag "abc" becomes "abc-gzip" when coded.
  EXPECT_EQ(gzip_tag, tag.substr(0, tag.size() - 1) + "-gzip\"");
  // A client may hold either tag. Each must lead to a 304 for the unchanged list, and the answer
  // names the tag of the coding asked for now, not the one held.
  for (const std::string& held : {tag, gzip_tag}) {
    SCOPED_TRACE(held);
    const HTTPResponse same = Do("GET", "/api/todos", "", {kAcceptGzip, {"If-None-Match", held}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.Header("etag"), gzip_tag);
    EXPECT_EQ(same.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(Do("GET", "/api/todos", "", {{"If-None-Match", held}}).Header("etag"), tag);
  }
  // A batch over the list as the client holds it, coded.
  const HTTPResponse saved = Do("PUT", "/api/todos/batch", R"({"todos":[{"title":"one more"}]})",
                                {{"If-Match", gzip_tag}});
  EXPECT_EQ(saved.status, 204) << saved.body;
  // The save just before changed the list, so the same tag is out of date. The refusal keeps a
  // client from overwriting a list it hasn't seen.
  EXPECT_EQ(Do("PUT", "/api/todos/batch", R"({"todos":[{"title":"and another"}]})", {{"If-Match", gzip_tag}}).status,
            412);
}

TEST_F(CompressionTest, PutWithTheGzipTagOfTheStoredTodoSaves) {
  // A run of 3000 equal characters, which gzip shrinks to a small fraction.
  const std::string long_text(3000, 'n');
  const HTTPResponse created = Do("POST", "/api/todos", R"({"title":"notes","content":")" + long_text + "\"}",
                                  {kAcceptGzip});
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(created.Header("content-encoding"), "gzip");
  const auto body = Gunzip(created.body);
  // Stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(body.has_value());
  const std::string id(json::parse(*body).at("id").as_string());

  const HTTPResponse got = Do("GET", "/api/todos/" + id, "", {kAcceptGzip});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("content-encoding"), "gzip");
  EXPECT_EQ(Gunzip(got.body), Do("GET", "/api/todos/" + id).body);
  const std::string gzip_tag = got.Header("etag");
  ASSERT_TRUE(gzip_tag.ends_with("-gzip\"")) << gzip_tag;

  const HTTPResponse put = Do("PUT", "/api/todos/" + id, R"({"title":"notes, read"})",
                              {kAcceptGzip, {"If-Match", gzip_tag}});
  EXPECT_EQ(put.status, 200) << put.body;
  // The same tag no longer holds: the todo changed.
  const HTTPResponse again = Do("PUT", "/api/todos/" + id, R"({"title":"notes, again"})", {{"If-Match", gzip_tag}});
  EXPECT_EQ(again.status, 412);
}

TEST_F(CompressionTest, WebApplicationFilesAreGzipCodedOnceAsked) {
  // Binary mode keeps the bytes as they are on disk for the comparisons. If the file can't be
  // read, `file` stays empty and the size check below fails.
  std::ifstream in(webDir() + "/style.css", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  const HTTPResponse plain = Do("GET", "/style.css");
  const HTTPResponse coded = Do("GET", "/style.css", "", {kAcceptGzip});
  const HTTPResponse head = Do("HEAD", "/style.css", "", {kAcceptGzip});
  // A range is answered uncoded even though gzip is accepted, so its offsets count bytes of the
  // file itself. Both ends are included: 0-9 is ten bytes.
  const HTTPResponse range = Do("GET", "/style.css", "", {kAcceptGzip, {"Range", "bytes=0-9"}});
  EXPECT_EQ(plain.body, file.str());
  EXPECT_EQ(plain.Header("content-encoding"), "");
  EXPECT_EQ(coded.Header("content-encoding"), "gzip");
  EXPECT_EQ(coded.Header("vary"), "Accept-Encoding");
  EXPECT_EQ(Gunzip(coded.body), file.str());
  EXPECT_LT(coded.body.size() * 3, file.str().size());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-encoding"), "gzip");
  // HEAD must announce the length that a GET with the same headers would send, which is the coded
  // one.
  EXPECT_EQ(head.Header("content-length"), std::to_string(coded.body.size()));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Header("content-encoding"), "");
  EXPECT_EQ(range.body, file.str().substr(0, 10));
}

class CompressionOffTest : public ServerTest {
 protected:
  CompressionOffTest() : ServerTest({{"QUORREL_STATIC_DIR", webDir()}, {"QUORREL_COMPRESSION", "off"}}) {}
};

// With compression off, clients that ask get the answers of those that don't.
TEST_F(CompressionOffTest, AnswersAreThoseOfClientsThatDoNotAsk) {
  ASSERT_EQ(Do("PUT", "/api/todos/batch", batchOf(30)).status, 204);
  // One target answered from the database and one from the static directory, since the switch has
  // to cover both.
  for (const std::string target : {"/api/todos", "/app.js"}) {
    SCOPED_TRACE(target);
    const HTTPResponse plain = Do("GET", target);
    const HTTPResponse asked = Do("GET", target, "", {kAcceptGzip});
    EXPECT_EQ(asked.status, 200);
    EXPECT_EQ(asked.body, plain.body);
    EXPECT_EQ(asked.Header("content-encoding"), "");
    // With compression off the answer no longer depends on Accept-Encoding, so Vary must be gone
    // and the tag must carry no suffix for clients that ask.
    EXPECT_EQ(asked.Header("vary"), "");
    EXPECT_EQ(asked.Header("etag"), plain.Header("etag"));
  }
}

}  // namespace
}  // namespace quorrel::e2e
