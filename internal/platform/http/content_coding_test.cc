/*
 * Checks how a coding is negotiated from Accept-Encoding and what compressing an answer does to
 * its body, ETag and Vary field. Most tests run a table of cases through one function, and
 * compressed output is expanded again with Gunzip to compare it with the plain bytes. The last
 * test shares one GzipOnce among several threads.
 */
#include "internal/platform/http/content_coding.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/http/entity_tag.h"
#include "internal/platform/http/testing/gunzip.h"

namespace quorrel::platform::http {
namespace {

using testing::Gunzip;

TEST(ContentCodingTest, NegotiationTable) {
  struct Case {
    std::string_view field;
    Coding want;
  };
  // Weights are compared in thousandths: "q=0.001" is 1 and still selects gzip, while "q=1.001"
  // comes to 1001, over the maximum of 1000, so the member is dropped and gzip counts as unlisted.
  // At equal weights, 500 against 500, gzip wins because identity must be strictly higher.
  const Case cases[] = {
      {"gzip", Coding::kGzip},
      {"gzip, deflate, br", Coding::kGzip},
      {"br, GZIP", Coding::kGzip},
      {"x-gzip", Coding::kGzip},
      {" gzip ;q=0.5", Coding::kGzip},
      {"gzip; Q=1.000", Coding::kGzip},
      {"gzip;q=0.001", Coding::kGzip},
      {"*", Coding::kGzip},
      {"br;q=1, *;q=0.1", Coding::kGzip},
      {"", Coding::kIdentity},
      {"identity", Coding::kIdentity},
      {"br, deflate", Coding::kIdentity},
      {"gzip;q=0", Coding::kIdentity},
      {"gzip;q=0.000", Coding::kIdentity},
      {"gzip;q=0, *", Coding::kIdentity},  // the named coding wins over "*"
      {"*;q=0", Coding::kIdentity},
      {"*, gzip;q=0", Coding::kIdentity},
      {"gzip;q=0.5, identity", Coding::kIdentity},  // identity preferred
      {"gzip, identity;q=0.5", Coding::kGzip},
      {"gzip;q=0.5, identity;q=0.5", Coding::kGzip},
      {"identity;q=0, gzip", Coding::kGzip},
      {"gzip;q=0, x-gzip;q=0.3", Coding::kGzip},  // the higher weight counts
      {"gzip;q=2", Coding::kIdentity},            // a weight that does not parse
      {"gzip;q=0.5x", Coding::kIdentity},
      {"gzip;q=1.001", Coding::kIdentity},
      {"gzip;q=", Coding::kIdentity},
      {"gzip;level=1", Coding::kGzip},  // other parameters are ignored
      {"gzipx, xgzip", Coding::kIdentity},
      {",, gzip ,", Coding::kGzip},
  };
  for (const Case& c : cases) {
    // PrintToString puts the field in quotes, so a failing case with an empty field or outer
    // spaces can be recognised.
    SCOPED_TRACE(::testing::PrintToString(c.field));
    EXPECT_EQ(NegotiateCoding(c.field), c.want);
  }
}

TEST(ContentCodingTest, RequestsWithoutTheFieldGetIdentity) {
  Request req;
  EXPECT_EQ(RequestCoding(req), Coding::kIdentity);
  req.headers.Add("Accept-Encoding", "br");
  // The first line alone would give identity, so the gzip result depends on both lines being
  // joined to "br, gzip" despite their different letter case.
  req.headers.Add("accept-encoding", "gzip");  // a list sent on two lines
  EXPECT_EQ(RequestCoding(req), Coding::kGzip);
}

TEST(ContentCodingTest, EncodeBodyCompressesOnlyLargeAnswers) {
  // 1025 bytes is the shortest body that gets compressed; dropping one letter gives 1024, which
  // AnswerCoding leaves plain because it tests with ">".
  const std::string large(kMinCompressedBody + 1, 'a');
  struct Case {
    std::string body;
    int status;
    Coding coding;
    bool coded;
  };
  const Case cases[] = {
      {large, 200, Coding::kGzip, true},
      {large.substr(1), 200, Coding::kGzip, false},  // exactly the threshold
      {large, 200, Coding::kIdentity, false},
      {large, 500, Coding::kGzip, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.body.size() << " " << c.status);
    Response res;
    res.status = c.status;
    res.body = c.body;
    res.headers.Set("ETag", StrongEntityTag(c.body));
    EncodeBody(res, c.coding);
    const std::string* coding = res.headers.Get("Content-Encoding");
    // ASSERT rather than EXPECT: it ends the test before a null `coding` could be dereferenced
    // below.
    ASSERT_EQ(coding != nullptr, c.coded);
    if (c.coded) {
      EXPECT_EQ(*coding, "gzip");
      // The expected tag comes from the plain body, since EncodeBody rewrites the existing ETag
      // and doesn't hash the compressed bytes.
      EXPECT_EQ(*res.headers.Get("ETag"), GzipEntityTag(StrongEntityTag(c.body)));
      // For 1025 bytes the limit is 102, which a run of one repeated letter compresses well below.
      EXPECT_LT(res.body.size(), c.body.size() / 10);
      EXPECT_EQ(Gunzip(res.body), c.body);
    } else {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(*res.headers.Get("ETag"), StrongEntityTag(c.body));
    }
  }
}

TEST(ContentCodingTest, GzipEntityTagInsertsTheCodingBeforeTheQuote) {
  EXPECT_EQ(GzipEntityTag("\"abc\""), "\"abc-gzip\"");
  // Two quotes are the shortest tag that gets the suffix; shorter text is returned unchanged.
  EXPECT_EQ(GzipEntityTag("\"\""), "\"-gzip\"");
}

TEST(ContentCodingTest, VaryKeepsOtherNamesAndListsAcceptEncodingOnce) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "Accept-Encoding"},
      {"Origin", "Origin, Accept-Encoding"},
      {"Origin, accept-encoding", "Origin, accept-encoding"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Response res;
    if (c.before) res.headers.Set("Vary", *c.before);
    AddVaryAcceptEncoding(res);
    // The second call must find the name already listed and leave the field alone, or it would
    // appear twice.
    AddVaryAcceptEncoding(res);
    EXPECT_EQ(*res.headers.Get("Vary"), c.after);
  }
}

TEST(ContentCodingTest, GzipOnceCompressesOnceForConcurrentCallers) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "{\"id\":\"" + std::to_string(i) + "\",\"title\":\"x\"},";
  GzipOnce once;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated under them.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while the thread may still be
    // running.
    threads.emplace_back([&, i] { seen[i] = &once.Get(plain); });
  }
  for (std::thread& t : threads) t.join();
  // Get returns a reference to the member string, so equal addresses show that the callers share
  // one result instead of holding copies.
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(Gunzip(*seen[0]), plain);
}

}  // namespace
}  // namespace quorrel::platform::http
