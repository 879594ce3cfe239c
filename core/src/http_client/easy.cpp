/*
 * Runs one blocking libcurl transfer and stops redirects that leave a public address for a local
 * one. The constructor turns the options into handle settings and, for guarded redirects,
 * registers on_prereq with this object as its data. During perform(), libcurl calls on_prereq once
 * a connection is up and before the request is sent: the first call records the scope of the
 * address reached, later calls compare theirs with it. A refusal aborts the transfer, and its
 * reason stays in refusal_ for error_text() until the next perform().
 */
#include "core/src/http_client/easy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace orvane_core::http_client {

namespace {

// Reads four bytes in network order and yields a scope for whatever they hold; the optional only
// matches address_scope's return type.
std::optional<AddressScope> scope_v4(const std::uint8_t* a) {
  if (a[0] == 127 || a[0] == 0) return AddressScope::loopback;  // 0.0.0.0/8 reaches this host too
  if (a[0] == 169 && a[1] == 254) return AddressScope::link_local;
  // The masks pick ranges inside the second byte: 172.20.x.x passes as 20 & 0xf0 is 16, 172.32.x.x
  // does not; 100.64 to 100.127 pass as their top two bits are 01.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xc0) == 64))  // shared address space, private in all but name
    return AddressScope::private_address;
  return AddressScope::public_address;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  // Requiring the colon right after the scheme keeps the loop within the URL and tells "https:"
  // from "http:". The scheme must be given in lower case, since only the URL's letters are folded.
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

} // namespace

std::optional<AddressScope> address_scope(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return scope_v4(bytes.data());
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped.data(), kMapped.size()) == 0) return scope_v4(bytes.data() + 12);
  bool zero_head = true;
  for (int i = 0; i < 15; ++i) zero_head = zero_head && bytes[i] == 0;
  if (zero_head && (bytes[15] == 1 || bytes[15] == 0)) return AddressScope::loopback;  // ::1 and ::
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return AddressScope::link_local;      // fe80::/10
  if ((bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0))       // fc00::/7, fec0::/10
    return AddressScope::private_address;
  return AddressScope::public_address;
}

EasyTransfer::EasyTransfer(const EasyOptions& o) : curl_(curl_easy_init()) {
  if (!curl_) return;
  CURLcode rc = CURLE_OK;
  // After the first option that fails, the rest are skipped and rc keeps that failure, which
  // leaves ready_ false.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_, option, value);
  };
  set(CURLOPT_URL, o.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  // Verbose output would print request headers, keys among them.
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  if (o.no_proxy) set(CURLOPT_NOPROXY, "*");
  if (o.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.stall_timeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  }
  if (o.redirects == Redirects::guarded) {
    guarded_ = true;
    https_origin_ = starts_with_scheme(o.url, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, o.max_redirects);
    // From https, only https; libcurl refuses the rest itself.
    set(CURLOPT_REDIR_PROTOCOLS_STR, https_origin_ ? "https" : o.protocols.c_str());
    set(CURLOPT_PREREQFUNCTION, &EasyTransfer::on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  ready_ = rc == CURLE_OK;
}

EasyTransfer::~EasyTransfer() {
  if (curl_) curl_easy_cleanup(curl_);
}

int EasyTransfer::on_prereq(void* data, char* primary_ip, char*, int, int) {
  auto* self = static_cast<EasyTransfer*>(data);
  const std::optional<AddressScope> scope = address_scope(primary_ip ? primary_ip : "");
  // Called before every request, the first one included: the first tells
  // where the transfer began.
  if (!self->origin_scope_) {
    // An address that cannot be read counts as public, the stricter start: later hops are then
    // held to public addresses.
    self->origin_scope_ = scope.value_or(AddressScope::public_address);
    return CURL_PREREQFUNC_OK;
  }
  if (*self->origin_scope_ == AddressScope::public_address &&
      (!scope || *scope != AddressScope::public_address)) {
    self->refusal_ = "redirect from a public address to a local or private one refused";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

CURLcode EasyTransfer::perform() {
  // Without these resets a second run on the same handle would be measured against the first run's
  // origin and could report its refusal.
  refusal_.reset();
  origin_scope_.reset();
  const CURLcode code = curl_easy_perform(curl_);
  // The origin's own scheme passed the protocol check, so a refused
  // protocol after a redirect is the redirect's.
  if (guarded_ && code == CURLE_UNSUPPORTED_PROTOCOL && !refusal_) {
    long redirects = 0;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_COUNT, &redirects);
    char* next = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &next);
    // A positive count means a redirect was already followed; a pending URL means one was received
    // but not followed. With neither, the protocol error stays libcurl's own.
    if (redirects > 0 || next) refusal_ = https_origin_ ? "redirect from https to another protocol refused"
                                                       : "redirect to an unsupported protocol refused";
  }
  return code;
}

std::string EasyTransfer::error_text(CURLcode code) const {
  // The guard's reason goes first because libcurl's text for an aborted callback would not mention
  // the redirect.
  if (refusal_) return *refusal_;
  return curl_easy_strerror(code);
}

long EasyTransfer::status() const {
  // Stays 0 when no response arrived; after followed redirects it is the last response's code.
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

} // namespace orvane_core::http_client
