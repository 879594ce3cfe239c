// The shared set-up of blocking libcurl transfers: the address scopes the
// redirect guard judges by, and the options every caller gets. Redirects
// between hosts are tested where a private network namespace gives the test
// addresses (companion/catalog/tests/redirect_test.cpp).
#include "core/src/http_client/easy.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace orvane_core::http_client;
using orvane_test::FileServer;

// Only complete address literals have a scope: a host name, a short form such as "1.2.3" and empty
// text give none.
TEST(EasyTransfer, AddressScopes) {
  struct Case {
    const char* address;
    std::optional<AddressScope> scope;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressScope::loopback},
      {"127.255.0.9", AddressScope::loopback},
      {"0.0.0.0", AddressScope::loopback},
      {"::1", AddressScope::loopback},
      {"::", AddressScope::loopback},
      {"::ffff:127.0.0.1", AddressScope::loopback},
      {"169.254.169.254", AddressScope::link_local},
      {"fe80::1", AddressScope::link_local},
      {"10.0.0.1", AddressScope::private_address},
      {"172.16.0.1", AddressScope::private_address},
      {"172.31.255.255", AddressScope::private_address},
      {"192.168.1.1", AddressScope::private_address},
      {"100.64.0.1", AddressScope::private_address},
      {"fd00::1", AddressScope::private_address},
      {"::ffff:10.1.2.3", AddressScope::private_address},
      {"172.32.0.1", AddressScope::public_address},
      {"172.15.0.1", AddressScope::public_address},
      {"203.0.113.10", AddressScope::public_address},
      {"8.8.8.8", AddressScope::public_address},
      {"2001:db8::1", AddressScope::public_address},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(address_scope(c.address), c.scope) << c.address;
}

// A libcurl write callback, so `user` must be the std::string given as CURLOPT_WRITEDATA.
// Returning less than size * n would make libcurl fail the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

TEST(EasyTransfer, RefusedRedirectsAreTheAnswerAndOtherProtocolsNeverRun) {
  FileServer server;
  server.add("/target", "target");
  server.add("/moved", "");
  server.script("/moved", {FileServer::Step::redirect(server.url("/target"))});
  // With the default options a redirect is not followed: the 302 itself is the answer, and the
  // single request shows that /target was not fetched.
  EasyOptions o;
  o.url = server.url("/moved");
  EasyTransfer transfer(o);
  ASSERT_TRUE(transfer);
  std::string body;
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(transfer.perform(), CURLE_OK);
  EXPECT_EQ(transfer.status(), 302);
  EXPECT_EQ(server.request_count(), 1u);

  // Guarded: followed on loopback.
  server.script("/moved", {FileServer::Step::redirect(server.url("/target"))});
  o.redirects = Redirects::guarded;
  EasyTransfer followed(o);
  body.clear();
  curl_easy_setopt(followed.handle(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(followed.handle(), CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(followed.perform(), CURLE_OK);
  EXPECT_EQ(followed.status(), 200);
  EXPECT_EQ(body, "target");
  EXPECT_FALSE(followed.redirect_refusal());

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x"}) {
    EasyOptions f;
    f.url = url;
    EasyTransfer other(f);
    // The refusal is the result of perform() rather than of the set-up, and with no refused
    // redirect to report, error_text falls back to libcurl's own text for the code.
    const CURLcode code = other.perform();
    EXPECT_EQ(code, CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_EQ(other.error_text(code), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) << url;
  }
  // "http" only: https is refused before any connection.
  EasyOptions plain;
  // An attempt to connect to port 1 would end in a connection error, so the protocol code shows
  // that the refusal came first.
  plain.url = "https://127.0.0.1:1/x";
  plain.protocols = "http";
  EasyTransfer https(plain);
  EXPECT_EQ(https.perform(), CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(EasyTransfer, TheWholeTransferTimesOut) {
  FileServer server;
  server.add("/slow", std::string(1000, 'x'));
  server.script("/slow", {FileServer::Step::stall(10)});
  EasyOptions o;
  o.url = server.url("/slow");
  // The limit covers the answer as well as connecting: the server accepts and then stalls, and the
  // transfer still ends.
  o.timeout = std::chrono::milliseconds(300);
  EasyTransfer transfer(o);
  std::string body;
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(transfer.perform(), CURLE_OPERATION_TIMEDOUT);
  server.release_stalls();
}

// openssl's test server in its "-HTTP" mode answers each request with a
// file that holds a whole HTTP response: here a redirect from https to http.
TEST(EasyTransfer, AGuardedTransferNeverLeavesHttps) {
  orvane_test::TempDir dir;
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  orvane_test::ProcessOptions make;
  // The certificate carries the address as a subjectAltName because a host given as an IP address
  // is matched against that field. "-nodes" leaves the key unencrypted, so the server can load it
  // without asking for a passphrase.
  make.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert};
  ASSERT_EQ(orvane_test::run_process("/usr/bin/openssl", make).exit_code, 0);

  FileServer plain;
  plain.add("/target", "over plain http");
  std::ofstream(dir / "redirect.http") << "HTTP/1.0 302 Found\r\nLocation: " << plain.url("/target")
                                       << "\r\nContent-Length: 0\r\n\r\n";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the server starts. The length 8 is that of "over tls".
  std::ofstream(dir / "page.http") << "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nover tls";
  const int port = orvane_test::free_port();
  orvane_test::ProcessOptions serve;
  serve.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key, "-HTTP",
                "-quiet"};
  // "-HTTP" looks files up from the working directory, so "/page.http" is page.http in the
  // temporary directory.
  serve.cwd = dir.path();
  serve.timeout = std::chrono::minutes(2);
  orvane_test::ChildProcess server("/usr/bin/openssl", serve);

  auto fetch = [&](const std::string& path, std::string& body) {
    EasyOptions o;
    o.url = "https://127.0.0.1:" + std::to_string(port) + path;
    o.redirects = Redirects::guarded;
    o.timeout = std::chrono::seconds(10);
    auto transfer = std::make_unique<EasyTransfer>(o);
    // The self-signed certificate serves as its own authority; without this the TLS handshake
    // would fail and no redirect would be seen.
    curl_easy_setopt(transfer->handle(), CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(transfer->handle(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(transfer->handle(), CURLOPT_WRITEDATA, &body);
    return transfer;
  };
  // The server is up once a page comes over TLS.
  std::string body;
  CURLcode code = CURLE_COULDNT_CONNECT;
  // Up to 200 tries with 50 ms between them give the server about 10 seconds to start. Each try
  // clears the body, so bytes of a failed one cannot mix with the page.
  for (int i = 0; i < 200 && code != CURLE_OK; ++i) {
    body.clear();
    auto t = fetch("/page.http", body);
    code = t->perform();
    if (code != CURLE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(code, CURLE_OK) << server.err();
  EXPECT_EQ(body, "over tls");

  body.clear();
  auto t = fetch("/redirect.http", body);
  code = t->perform();
  // The exact code is left open, since the reason is kept in redirect_refusal() and error_text
  // gives that reason instead of libcurl's text.
  EXPECT_NE(code, CURLE_OK);
  ASSERT_TRUE(t->redirect_refusal());
  EXPECT_EQ(t->error_text(code), "redirect from https to another protocol refused");
  // The refusal has to come before the second request: the plain server must not see even one.
  EXPECT_EQ(plain.request_count(), 0u);
}

} // namespace
