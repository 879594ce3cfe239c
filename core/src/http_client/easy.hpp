#pragma once
// The set-up of a blocking libcurl easy transfer, for the few callers that
// run one on a thread of their own (downloads, catalog feeds, the
// companion's loopback calls, the coding agent's session call); the
// reactor-driven client sets up its own handles. Protocols are limited to
// what the caller names (http and https at most), output is never verbose,
// signals are never used for time-outs, and redirects are either refused
// or followed under a guard:
//   - a transfer that began on https never follows a redirect to http;
//   - a transfer that began on a public address never follows a redirect to
//     a loopback, link-local or private address (checked on the address
//     actually connected, so a name that resolves there is caught too).
// A loopback or private origin may still redirect within such addresses.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::http_client {

enum class Redirects {
  refuse,   // a 3xx answer is the answer
  guarded,  // followed (at most `max_redirects`) within the rules above
};

struct EasyOptions {
  std::string url;
  // "http,https" or "http".
  std::string protocols = "http,https";
  // Never through a proxy: loopback peers.
  bool no_proxy = false;
  // The whole transfer; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Connecting; zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Ends a transfer that moved no byte for this long; zero: never.
  std::chrono::seconds stall_timeout{0};
  Redirects redirects = Redirects::refuse;
  long max_redirects = 10;
};

// Where an address stands for the redirect rule.
enum class AddressScope { public_address, loopback, link_local, private_address };
// The scope of a numeric IPv4 or IPv6 address (IPv4-mapped IPv6 as its IPv4
// address); none when `address` is not one.
std::optional<AddressScope> address_scope(std::string_view address);

// One easy handle set up from EasyOptions; the caller adds its own options
// (write callback, headers, body, range) and calls perform().
class EasyTransfer {
 public:
  explicit EasyTransfer(const EasyOptions& options);
  ~EasyTransfer();
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;

  // False when libcurl could not create the handle or refused an option.
  explicit operator bool() const { return ready_; }
  CURL* handle() const { return curl_; }

  CURLcode perform();
  // After perform(): why the redirect guard stopped the transfer, none when
  // it did not.
  const std::optional<std::string>& redirect_refusal() const { return refusal_; }
  // The text for perform()'s result: the guard's reason, else libcurl's.
  std::string error_text(CURLcode code) const;
  long status() const;

 private:
  static int on_prereq(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);

  CURL* curl_ = nullptr;
  bool ready_ = false;
  bool guarded_ = false;
  bool https_origin_ = false;
  std::optional<AddressScope> origin_scope_;
  std::optional<std::string> refusal_;
};

} // namespace orvane_core::http_client
