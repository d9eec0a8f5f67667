// HTTPS on the real binary: the certificate files named by the settings,
// read again on SIGHUP (a bad file keeps the certificate in use), plain HTTP
// told where it is, and settings that don't pair ending start-up.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/http/testing/certificate.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using platform::http::testing::PeerCommonName;
using platform::http::testing::WriteSelfSignedCertificate;

// One HTTPS request on a new connection: the certificate's common name,
// the protocol ALPN chose, and the answer.
struct TlsExchange {
  std::string peer, alpn;
  bhttp::response<bhttp::string_body> answer;
};

// Each call builds its own context and connection, so every handshake is a full new one and shows
// the certificate the server uses at that moment. The calls are the throwing overloads: a refused
// connection or failed handshake ends the test with an exception instead of returning a
// half-filled result.
TlsExchange getOverTLS(uint16_t port, const std::string& target) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  // The test certificates are self-signed and would fail verification. Callers tell them apart by
  // the common name in `peer` instead.
  ctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<net::ip::tcp::socket> stream(io, ctx);
  // ALPN takes a list of names, each led by its length in one byte: 8, then the 8 characters of
  // "http/1.1", so 9 bytes in all. It must be set before the handshake, since the offer travels in
  // the client's first message.
  SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  stream.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  stream.handshake(net::ssl::stream_base::client);
  TlsExchange out;
  out.peer = PeerCommonName(stream.native_handle());
  // OpenSSL hands back a pointer into its own memory, without a terminating zero, so the name is
  // copied by length. When the server chose no protocol the length is 0 and `alpn` ends up empty.
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &p, &n);
  out.alpn.assign(reinterpret_cast<const char*>(p), n);
  // Beast writes the version as a number, 11 for HTTP/1.1, which requires the Host field set
  // below.
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, "t");
  bhttp::write(stream, req);
  boost::beast::flat_buffer buffer;
  bhttp::read(stream, buffer, out.answer);
  return out;
}

TEST(TlsTest, ServesHTTPSAndTakesARenewedCertificateOnSIGHUP) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  TempDir dir;
  const auto first = WriteSelfSignedCertificate(dir.path(), "first");
  const auto second = WriteSelfSignedCertificate(dir.path(), "second");
  // The server is given these two fixed paths. Renewal is played by overwriting the files behind
  // them, while the pairs made above stay intact as sources.
  const std::string cert = dir.path() + "/server.crt", key = dir.path() + "/server.key";
  std::filesystem::copy_file(first.cert_file, cert);
  std::filesystem::copy_file(first.key_file, key);
  auto server = StartServer({{"QUORREL_TLS_CERT_FILE", cert}, {"QUORREL_TLS_KEY_FILE", key}});
  if (!server || !server->process) return;

  const TlsExchange a = getOverTLS(server->port, "/api/todos");
  EXPECT_EQ(a.peer, "first");
  EXPECT_EQ(a.alpn, "http/1.1");
  EXPECT_EQ(a.answer.result_int(), 200u);
  EXPECT_EQ(a.answer.body(), "[]\n");
  // No HSTS unless asked: a trial on localhost must not pin browsers.
  EXPECT_EQ(a.answer.find("Strict-Transport-Security"), a.answer.end());

  HTTPClient plain(server->port);
  const auto refused = plain.Raw("GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "this port speaks HTTPS, not plain HTTP\n");

  // A renewed pair serves new connections once the signal has come.
  std::filesystem::copy_file(second.cert_file, cert, std::filesystem::copy_options::overwrite_existing);
  // Both halves are replaced before the signal is sent: a reload between the two copies would find
  // a certificate and a key that don't belong together.
  std::filesystem::copy_file(second.key_file, key, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  // The signal is handled asynchronously. Without waiting for the log line, the next handshake
  // could still be given "first".
  ASSERT_TRUE(server->process->WaitForLog("Reloaded TLS certificate", 10s));
  EXPECT_EQ(getOverTLS(server->port, "/api/health").peer, "second");

  // A broken file is logged and the certificate in use stays.
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  // Only the certificate is broken now, the key file still holds the second key.
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  ASSERT_TRUE(server->process->WaitForLog("Reload of TLS certificate failed, kept the previous one: tls: ", 10s));
  const TlsExchange after = getOverTLS(server->port, "/api/health");
  EXPECT_EQ(after.peer, "second");
  EXPECT_EQ(after.answer.result_int(), 200u);
  // Asked last, so that reports from the good and the failed reload both count.
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});

  // A second server covers the header being asked for: 24h is 24 * 3600 = 86400 seconds. The
  // unknown path shows that a 404 carries it too. The second pair can be used directly, as only
  // its copy was overwritten.
  auto pinned = StartServer(
      {{"QUORREL_TLS_CERT_FILE", second.cert_file}, {"QUORREL_TLS_KEY_FILE", second.key_file}, {"QUORREL_HSTS_MAX_AGE", "24h"}});
  if (!pinned || !pinned->process) return;
  const TlsExchange hsts = getOverTLS(pinned->port, "/nowhere");
  EXPECT_EQ(hsts.answer.result_int(), 404u);
  EXPECT_EQ(hsts.answer["Strict-Transport-Security"], "max-age=86400");
}

TEST(TlsTest, ACertificateWithoutItsKeyEndsStartUp) {
  const std::string dsn = TestServerDSN();
  if (dsn.empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  TempDir dir;
  const auto pair = WriteSelfSignedCertificate(dir.path(), "only");
  const std::string db = CreateDatabase(dsn, "e2e");
  // Each start gets settings that can't work together and must end with the given message. Here
  // the key is not set at all, which the message shows as an empty value.
  ExpectFailedStart(DSNFor(dsn, db), {{"QUORREL_TLS_CERT_FILE", pair.cert_file}},
                    "invalid QUORREL_TLS_KEY_FILE \"\": want the key of QUORREL_TLS_CERT_FILE");
  // A readable PEM file of the wrong kind: it holds a key and no certificate, so the search for a
  // certificate's start line fails.
  ExpectFailedStart(DSNFor(dsn, db), {{"QUORREL_TLS_CERT_FILE", pair.key_file}, {"QUORREL_TLS_KEY_FILE", pair.key_file}},
                    "tls: reading the certificate chain " + pair.key_file + ": no start line");
  ExpectFailedStart(DSNFor(dsn, db), {{"QUORREL_HSTS_MAX_AGE", "24h"}},
                    "invalid QUORREL_HSTS_MAX_AGE \"24h\": needs QUORREL_TLS_CERT_FILE");
  // The database was made by this test, not by a fixture, so the test drops it itself. Keep early
  // returns out of the lines between, or it is left behind.
  DropDatabase(dsn, db);
}

}  // namespace
}  // namespace quorrel::e2e
