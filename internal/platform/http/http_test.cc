/*
 * Checks the header map and the response helpers on plain objects, with no server or socket
 * involved. The header case adds, replaces and deletes in one map, so each step depends on the
 * fields the last one left. The response cases set fields or a body first, then check what each
 * writer replaces, drops and leaves alone.
 */
#include "internal/platform/http/http.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorrel::platform::http {
namespace {

TEST(HeaderMapTest, NamesIgnoreCaseAndOrderIsKept) {
  HeaderMap h;
  h.Add("Vary", "Origin");
  h.Add("content-type", "text/plain");
  h.Add("VARY", "Accept");
  h.Set("X-Other", "1");

  ASSERT_NE(h.Get("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(*h.Get("vary"), "Origin");  // the first of several
  EXPECT_EQ(h.Get("Missing"), nullptr);

  // Set keeps the place of the first field and drops the others.
  h.Set("vary", "*");
  // Four fields went in and the third, VARY, is dropped. The first keeps its own spelling, Vary,
  // though Set was given vary.
  ASSERT_EQ(h.items().size(), 3u);
  EXPECT_EQ(h.items()[0].name, "Vary");
  EXPECT_EQ(h.items()[0].value, "*");
  EXPECT_EQ(h.items()[1].name, "content-type");
  EXPECT_EQ(h.items()[2].name, "X-Other");

  h.Del("CONTENT-type");
  EXPECT_EQ(h.Get("Content-Type"), nullptr);
  EXPECT_EQ(h.items().size(), 2u);
}

TEST(ResponseTest, ResponseForms) {
  Response json;
  json.headers.Set("Content-Type", "application/json");
  WriteJSON(json, 201, R"({"a":1})");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.body, "{\"a\":1}\n");
  EXPECT_EQ(*json.headers.Get("Content-Type"), "application/json");

  Response err;
  err.headers.Set("Content-Type", "application/json");
  // A length of 99 would be false for the new body of 5 bytes, boom and a newline, so WriteError
  // has to remove it.
  err.headers.Set("Content-Length", "99");
  err.headers.Set("Access-Control-Allow-Origin", "*");
  WriteError(err, 500, "boom");
  EXPECT_EQ(err.status, 500);
  EXPECT_EQ(err.body, "boom\n");
  EXPECT_EQ(err.headers.Get("Content-Length"), nullptr);
  EXPECT_EQ(*err.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*err.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*err.headers.Get("Access-Control-Allow-Origin"), "*");

  Response none;
  none.headers.Set("Content-Type", "application/json");
  none.headers.Set("Transfer-Encoding", "chunked");
  none.body = "left over";
  WriteNoContent(none);
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.body.empty());
  EXPECT_EQ(*none.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(none.headers.Get("Transfer-Encoding"), nullptr);
}

TEST(ResponseTest, BodyLengthCountsPartsWhenThereAreAny) {
  Response res;
  res.body = "12345";
  EXPECT_EQ(res.BodyLength(), 5u);
  res.parts.push_back(BodyPart{.bytes = "abc"});
  // Once a part exists, the 5 bytes of body no longer count: 3 from the string and 100 from the
  // file region give 103. The offset of 7 adds nothing.
  res.parts.push_back(BodyPart{.file = FileRegion{.fd = std::make_shared<const int>(-1), .offset = 7, .length = 100}});
  EXPECT_EQ(res.BodyLength(), 103u);
}

}  // namespace
}  // namespace quorrel::platform::http
