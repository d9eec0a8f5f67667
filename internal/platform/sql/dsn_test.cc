/*
 * Checks the data-source name parser through its public functions. Tables of names cover the split
 * into parts, the accepted option values and the exact error texts, and single cases cover
 * defaults, repeated options and the message form. One test also sends a parsed Config through
 * FormatDSN and back, and the malformed names carry a marker password that must not show up in any
 * error.
 */
#include "internal/platform/sql/dsn.h"

#include <gtest/gtest.h>

namespace quorrel::platform::sql {
namespace {

using std::chrono::milliseconds;

// The empty name and "/" expect the same result by different paths: the first returns early with
// the default address, the second runs through the whole parser.
TEST(DSNTest, ParsesNetworkUserAndDatabase) {
  struct Case {
    std::string_view dsn;
    std::string_view user, password, net, addr, db;
  };
  const Case cases[] = {
      {"", "", "", "tcp", "127.0.0.1:3306", ""},
      {"/", "", "", "tcp", "127.0.0.1:3306", ""},
      {"root:908172@tcp(127.0.0.1:3399)/?parseTime=true", "root", "908172", "tcp", "127.0.0.1:3399", ""},
      {"root:908172@tcp(localhost:3306)/quorrel?parseTime=true", "root", "908172", "tcp", "localhost:3306",
       "quorrel"},
      // The last '@' ends the user part, the first ':' ends the user: the
      // password keeps both, unescaped.
      {"app:p:w@d%41@tcp(db)/q", "app", "p:w@d%41", "tcp", "db:3306", "q"},
      {"app@/q", "app", "", "tcp", "127.0.0.1:3306", "q"},
      {"app@tcp/q", "app", "", "tcp", "127.0.0.1:3306", "q"},
      {"tcp()/q", "", "", "tcp", "127.0.0.1:3306", "q"},
      {"tcp([::1])/q", "", "", "tcp", "[::1]:3306", "q"},
      {"tcp([::1]:3307)/q", "", "", "tcp", "[::1]:3307", "q"},
      {"tcp(::1)/q", "", "", "tcp", "[::1]:3306", "q"},
      {"unix(/run/my.sock)/q", "", "", "unix", "/run/my.sock", "q"},
      {"unix/q", "", "", "unix", "/run/mysqld/mysqld.sock", "q"},
      {"/my%20db%2Fx", "", "", "tcp", "127.0.0.1:3306", "my db/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto cfg = ParseDSN(c.dsn);
    // ASSERT rather than EXPECT, because the lines below dereference `cfg`, which is undefined
    // when parsing failed. The first name that fails to parse therefore ends the test, and the
    // trace says which it was.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->net, c.net);
    EXPECT_EQ(cfg->addr, c.addr);
    EXPECT_EQ(cfg->db_name, c.db);
  }
}

TEST(DSNTest, ReadsOptions) {
  // Besides the known options, this name holds a quoted value with escaped quotes, an empty option
  // between "&&" and a variable given twice.
  const auto cfg = ParseDSN(
      "u@tcp(h:1)/d?parseTime=True&loc=Local&timeout=1m30s&readTimeout=500ms&writeTimeout=1.5s"
      "&charset=latin1&collation=latin1_bin&tls=skip-verify&wait_timeout=100"
      "&sql_mode=%27TRADITIONAL,NO_ZERO_DATE%27&&wait_timeout=200");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_TRUE(cfg->parse_time);
  EXPECT_FALSE(cfg->loc_utc);
  // 1m30s is 60000 + 30000 ms.
  EXPECT_EQ(cfg->timeout, milliseconds(90000));
  EXPECT_EQ(cfg->read_timeout, milliseconds(500));
  EXPECT_EQ(cfg->write_timeout, milliseconds(1500));
  EXPECT_EQ(cfg->charset, "latin1");
  EXPECT_EQ(cfg->collation, "latin1_bin");
  EXPECT_EQ(cfg->tls, TLSMode::kSkipVerify);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // wait_timeout comes first with its second value: the repeat replaced 100 by 200 in place.
  EXPECT_EQ(cfg->session_vars, (Vars{{"wait_timeout", "200"}, {"sql_mode", "'TRADITIONAL,NO_ZERO_DATE'"}}));

  // What FormatDSN writes reads back the same.
  const auto again = ParseDSN(FormatDSN(*cfg));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Compares every field of Config, but a field that FormatDSN forgot would go unnoticed unless
  // the name above sets it to something other than its default.
  EXPECT_EQ(*again, *cfg);

  const auto defaults = ParseDSN("/d");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->parse_time);
  EXPECT_TRUE(defaults->loc_utc);
  EXPECT_EQ(defaults->charset, "utf8mb4");
  EXPECT_EQ(defaults->tls, TLSMode::kFalse);
  EXPECT_FALSE(defaults->timeout.has_value());
}

TEST(DSNTest, ReadsBooleansDurationsAndTLSModes) {
  struct Case {
    std::string_view option;
    bool valid;
  };
  // A duration needs a unit except for a plain 0, so "timeout=5" fails. In "x='a\\'" the C++
  // literal holds a single backslash, which quoted values may not contain. "x=1,y=2" is one
  // option, x, whose value "1,y=2" is neither a bare word nor quoted.
  const Case cases[] = {
      {"parseTime=1", true},
      {"parseTime=true", true},
      {"parseTime=TRUE", true},
      {"parseTime=True", true},
      {"parseTime=0", true},
      {"parseTime=false", true},
      {"parseTime=FALSE", true},
      {"parseTime=False", true},
      {"parseTime=yes", false},
      {"parseTime=", false},
      {"timeout=0", true},
      {"timeout=250us", true},
      {"timeout=2h", true},
      {"timeout=5", false},
      {"timeout=-1s", false},
      {"timeout=1x", false},
      {"timeout=s", false},
      {"loc=UTC", true},
      {"loc=Europe%2FParis", false},
      {"tls=1", true},
      {"tls=preferred", true},
      {"tls=maybe", false},
      {"charset=utf8mb4;", false},
      {"bad-name=1", false},
      {"x=a%20b", false},
      {"x='it''s'", true},
      {"x='a\\'", false},
      {"x=1,y=2", false},
      {"x", false},
      {"x=%zz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const auto cfg = ParseDSN("/d?" + std::string(c.option));
    EXPECT_EQ(cfg.has_value(), c.valid) << (cfg ? "" : cfg.error().text());
  }
  // Dereferences without a check, so it is only for names known to parse.
  const auto parse = [](std::string_view dsn) { return *ParseDSN(dsn); };
  EXPECT_TRUE(parse("/?parseTime=1").parse_time);
  // The last of two equal options wins.
  EXPECT_FALSE(parse("/?parseTime=1&parseTime=False").parse_time);
  EXPECT_EQ(parse("/?timeout=1ns").timeout, milliseconds(1));  // rounded up, never zero
  EXPECT_EQ(parse("/?tls=true").tls, TLSMode::kTrue);
  EXPECT_EQ(parse("/?tls=0").tls, TLSMode::kFalse);
  EXPECT_EQ(parse("/?tls=preferred").tls, TLSMode::kPreferred);
}

TEST(DSNTest, RejectsMalformedNamesWithoutShowingThePassword) {
  struct Case {
    std::string_view dsn;
    std::string_view text;
  };
  // The long writeTimeout lies just below the int64 limit of 9223372036854775807 ns. Rounded up to
  // whole milliseconds it would be 9223372036855 ms, which is past that limit when read back as
  // nanoseconds. Likewise "a[::]b" put in brackets would give "[a[::]b]:3306", whose first ']'
  // comes too early.
  const Case cases[] = {
      {"quorrel", "invalid DSN: missing the slash separating the database name"},
      {"u:s3cret@tcp(127.0.0.1:3306/q",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:s3cret@tcp(127.0.0.1:3306)/q?sql_mode=a/b", "invalid DSN: did you forget to escape a param value?"},
      {"u:s3cret@/q?x=a/b", "invalid DSN: did you forget to escape a param value?"},
      {"u:s3cret@udp(h)/q", "invalid DSN: unknown network \"udp\""},
      // Without the '@' the user part lands in the network or address part,
      // which the error then does not quote.
      {"admin:s3cret/quorrel?parseTime=true", "invalid DSN: unknown network"},
      {"admin:s3cret(h)/q", "invalid DSN: unknown network"},
      {"tcp(admin:s3cret)/q", "invalid DSN: invalid port in address"},
      {"tcp([admin:s3cret)/q", "invalid DSN: invalid address"},
      {"u:s3cret@tcp(h:99999)/q", "invalid DSN: invalid port in address \"h:99999\""},
      {"u:s3cret@/q%zz", "invalid DSN: invalid URL escape \"%zz\""},
      {"u:s3cret@/q?loc=Mars", "invalid DSN: unknown time zone \"Mars\": use UTC or Local"},
      {"u:s3cret@/q?secret=s3cret;", "invalid DSN: invalid value for session variable \"secret\""},
      // Found by fuzzing: both once parsed into names that did not parse again.
      {"u:s3cret@tcp(a[::]b)/q", "invalid DSN: invalid address \"a[::]b\""},
      {"u:s3cret@/q?writeTimeout=9223372036854000001ns",
       "invalid DSN: invalid duration \"9223372036854000001ns\" for writeTimeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto cfg = ParseDSN(c.dsn);
    // error() may only be called on a failed result, so a name that parses has to stop the test
    // here.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.text);
    // The exact comparison above would accept a password that was copied into the table's expected
    // text; this check would not.
    EXPECT_EQ(cfg.error().text().find("s3cret"), std::string::npos);
  }
}

TEST(DSNTest, DescribeLeavesThePasswordOut) {
  const auto cfg = ParseDSN("app:s3cret@tcp(db:3307)/quorrel?parseTime=true");
  ASSERT_TRUE(cfg.has_value());
  // The options are left out along with the password.
  EXPECT_EQ(Describe(*cfg), "app@tcp(db:3307)/quorrel");
}

}  // namespace
}  // namespace quorrel::platform::sql
