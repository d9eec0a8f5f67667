#include "internal/domain/todo_json.h"

#include <gtest/gtest.h>

namespace quorrel::domain {
namespace {

std::string toJSON(const Todo& t) {
  std::string out;
  AppendTodoJSON(out, t);
  return out;
}

TEST(TodoJSONTest, WritesAllMembersInOrder) {
  Todo t{.id = "1",
         .title = "a<b>&\u2028\"\\\n\x01",
         .completed = true,
         .due_at = std::nullopt,
         .content = "",
         .sort_order = -5,
         .created_at = *base::ParseRFC3339("2024-05-01T10:00:00.25+05:30"),
         .updated_at = *base::ParseRFC3339("2024-05-01T10:00:00Z")};
  EXPECT_EQ(toJSON(t),
            R"({"id":"1","title":"a\u003cb\u003e\u0026\u2028\"\\\n\u0001","completed":true,)"
            R"("dueAt":null,"content":"","sortOrder":-5,"createdAt":"2024-05-01T10:00:00.25+05:30",)"
            R"("updatedAt":"2024-05-01T10:00:00Z"})");
  t.due_at = "2024-06-01";
  t.title = "bad \xff utf8";
  EXPECT_NE(toJSON(t).find(R"("title":"bad \ufffd utf8","completed":true,"dueAt":"2024-06-01")"),
            std::string::npos);

  std::string list;
  AppendTodosJSON(list, {});
  EXPECT_EQ(list, "[]");
}

TEST(TodoJSONTest, ReadsMembersLikeTheWriterWritesThem) {
  // The sort order is 2^53 + 1, which a double would round to 9007199254740992, so a reader that
  // went through floating point would fail here.
  const Todo in{.id = "x",
                .title = "T",
                .completed = true,
                .due_at = "",
                .content = "c",
                .sort_order = 9007199254740993,
                .created_at = *base::ParseRFC3339("2024-05-01T10:00:00.123-07:00"),
                .updated_at = *base::ParseRFC3339("2024-05-01T10:00:00Z")};
  auto out = ReadTodoJSON(toJSON(in));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, in);
  // Comparing the text as well pins the spelling of the instants, such as the .123 fraction and
  // the -07:00 offset.
  EXPECT_EQ(toJSON(*out), toJSON(in));
}

TEST(TodoJSONTest, ReadingRules) {
  struct Case {
    std::string_view body;
    std::string_view want;  // the record written back, or "error: <text prefix>"
  };
  // Offsets count bytes from 0: in {title} the brace is 0 and the bare t is 1. In the last case
  // the comma after "a" is byte 28, so the brace that may not follow it is 29, and that error wins
  // over the string given for completed.
  const Case cases[] = {
      {"", "error: EOF"},
      {" \n\t", "error: EOF"},
      {R"({"title":"a")", "error: unexpected EOF"},
      {"{\"title\":", "error: unexpected EOF"},
      {"{title}", "error: invalid JSON at offset 1"},
      {R"({"title":"a"} trailing garbage)", "title=a"},
      {R"({"Title":"b","TITLE":"c"})", "title=c"},
      {R"({"title":"exact","TITLE":"fold"})", "title=fold"},
      {R"({"dueAt":null,"title":"a"})", "due=null"},
      {R"({"title":"a"})", "due=null"},
      {R"({"dueAt":"","title":"a"})", "due="},
      {R"({"other":{"deep":[1,2,{"x":null}]},"title":"a"})", "title=a"},
      {R"({"completed":"true"})", "error: json: cannot unmarshal string into todo field completed of type bool"},
      {R"({"sortOrder":1.5})", "error: json: cannot unmarshal number 1.5 into todo field sortOrder of type int64"},
      {R"({"sortOrder":1e3})", "error: json: cannot unmarshal number"},
      {R"({"sortOrder":18446744073709551615})", "error: json: cannot unmarshal number 18446744073709551615"},
      {R"({"sortOrder":-9223372036854775808})", "sort=-9223372036854775808"},
      {R"({"createdAt":"2024-05-01"})", "error: json: cannot parse \"2024-05-01\" as an RFC 3339 time"},
      {R"({"createdAt":5})", "error: json: cannot unmarshal number 5 into todo field createdAt"},
      {R"({"createdAt":null,"title":"a"})", "title=a"},
      {R"({"id":7})", "error: json: cannot unmarshal number 7 into todo field id of type string"},
      {"[1]", "error: json: cannot unmarshal array into a todo"},
      {"null", "title="},
      {R"({"title":"\ud83d\ude00 \u003c"})", "title=\xF0\x9F\x98\x80 <"},
      // A repeated name keeps its first place and takes its last value.
      {R"({"completed":"x","title":5,"completed":true})", "error: json: cannot unmarshal number 5 into todo field title"},
      {R"({"title":1,"title":"a"})", "title=a"},
      // A syntax error anywhere outranks a type error before it.
      {R"({"completed":"x","title":"a",})", "error: invalid JSON at offset 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ReadTodoJSON(c.body);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      // Dropping the 7 characters of "error: " leaves a prefix, so a case may give just the start
      // of a long message.
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(7))) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    if (c.want.starts_with("title=")) {
      EXPECT_EQ(got->title, c.want.substr(6));
    }
    // The whole word is compared, here and for "due=" below, because an absent due date and a
    // present one without text are different results.
    if (c.want == "due=null") {
      EXPECT_FALSE(got->due_at.has_value());
    }
    if (c.want == "due=") {
      EXPECT_EQ(got->due_at, "");
    }
    if (c.want.starts_with("sort=")) {
      // The case holds the lowest int64, whose magnitude does not fit a positive int64; a reader
      // that negates after parsing could lose it.
      EXPECT_EQ(std::to_string(got->sort_order), c.want.substr(5));
    }
  }
}

TEST(TodoJSONTest, RejectsHostileNesting) {
  // The brackets balance and sit under a member the reader otherwise ignores, so skipped values
  // must be held to a depth limit too.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = ReadTodoJSON(deep);
  ASSERT_FALSE(got.has_value());
}

TEST(TodoJSONTest, ReadsBatches) {
  struct Case {
    std::string_view body;
    int count;  // -1: error
    std::string_view error = "";  // the start of its text
  };
  const Case cases[] = {{"{}", 0},
                        {R"({"todos":null})", 0},
                        {R"({"todos":[]})", 0},
                        {R"({"Todos":[{"title":"a"},{"title":"b"}]})", 2},
                        {R"({"todos":[null]})", 1},
                        {R"({"todos":{}})", -1},
                        {R"({"todos":[{"completed":1}]})", -1},
                        {"", -1, "EOF"},
                        {"[]", -1, "json: cannot unmarshal array into a todo batch"},
                        {"5", -1, "json: cannot unmarshal number into a todo batch"},
                        {R"({"todos":"a"})", -1, "json: cannot unmarshal string into batch field todos of type []todo"},
                        {R"({"todos":[{"title":"a"},7]})", -1, "json: cannot unmarshal number into a todo"},
                        // The last "todos" member is the list, whatever its case ...
                        {R"({"todos":[{"completed":1}],"TODOS":[{"title":"b"},{}]})", 2},
                        // ... and a repeated name keeps its place.
                        {R"({"todos":[{"title":"a"}],"Todos":[],"todos":[1]})", 0},
                        {R"({"todos":[{"completed":1}],"todos":null})", 0},
                        {R"({"todos":[{"completed":"x","completed":false}]})", 1},
                        // A syntax error after a type error is the one reported.
                        {R"({"todos":[{"completed":1},{"title":]})", -1, "invalid JSON at offset 35"},
                        {R"({"todos":[{"title":"a"}]} trailing)", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ReadTodoBatchJSON(c.body);
    // The message picks its text by outcome because a result that holds a value has no error to
    // read.
    ASSERT_EQ(got.has_value(), c.count >= 0) << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(static_cast<int>(got->size()), c.count);
    } else {
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
}

// A batch read in chunks: only the list that counts (here the middle one of
// three "todos" members) is handed out, in order, a bounded number at a time,
// and again from its start after a rewind.
TEST(TodoJSONTest, ReadsBatchesAChunkAtATime) {
  constexpr int kTodos = 10000;
  std::string body = R"({"todos":[)";
  for (int i = 0; i < kTodos; ++i) body += std::string(i ? "," : "") + R"({"title":"decoy"})";
  body += R"(],"Todos":[)";
  for (int i = 0; i < kTodos; ++i) {
    // One title longer than the piece of body parsed at once.
    const std::string title = i == 5000 ? std::string(100000, 'x') : "t" + std::to_string(i);
    body += std::string(i ? "," : "") + R"({"title":")" + title + R"("})";
  }
  body += R"(],"todos":[{"title":"late"}]})";

  auto reader = TodoBatchReader::Open(body);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    (*reader)->Rewind();
    std::vector<Todo> chunk;
    int read = 0;
    for (;;) {
      ASSERT_TRUE((*reader)->Next(chunk).has_value());
      if (chunk.empty()) break;
      // A chunk may overshoot by what one piece holds. The shortest element, {"title":"t0"} and
      // its comma, takes 15 bytes, so a 65536-byte piece holds fewer than 4400, well under the
      // 8192 allowed.
      EXPECT_LT(chunk.size(), TodoBatchReader::kChunkTodos + 8192);
      // Just the chunk that finishes the list may fall short of the minimum.
      if (read + static_cast<int>(chunk.size()) < kTodos) {
        EXPECT_GE(chunk.size(), TodoBatchReader::kChunkTodos);
      }
      for (const Todo& t : chunk) {
        ASSERT_EQ(t.title, read == 5000 ? std::string(100000, 'x') : "t" + std::to_string(read));
        ++read;
      }
    }
    EXPECT_EQ(read, kTodos);
  }
  const std::string_view broken = R"({"todos":[{"title":"a"},{"title":]})";
  auto failed = TodoBatchReader::Open(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), ReadTodoBatchJSON(broken).error().text());
}

}  // namespace
}  // namespace quorrel::domain
