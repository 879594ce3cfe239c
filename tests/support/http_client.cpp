/*
 * Runs one blocking HTTP request per call through a new libcurl handle, and finds ports for test
 * servers to listen on. While curl_easy_perform runs, libcurl calls back into this code, which
 * collects headers and body in the result and feeds out a chunked upload. A transfer that fails is
 * reported in the result, not thrown. The port search picks a random candidate outside the
 * kernel's own range and probes it with a bind, falling back to a port the kernel assigns.
 */
#include "tests/support/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>
#include <stdexcept>

#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane_test {

// Compares names exactly, so the argument must be lower-case, as on_header stores them. When a
// header is repeated, the first one received wins; the others are found only in `headers`.
std::optional<std::string> HttpResult::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

namespace {

// Shared by the two body callbacks. The pointers refer to the local result and the options of
// http(), which both outlive the transfer.
struct Transfer {
  HttpResult* result;
  const HttpOptions* options;
  std::size_t sent = 0;  // of the body, when it is uploaded through on_upload
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view piece(p, size * n);
  t->result->body.append(piece);
  // Returning a count other than the one delivered makes libcurl stop with CURLE_WRITE_ERROR. The
  // refused piece is already in the result's body.
  if (t->options->on_data && !t->options->on_data(piece)) return 0;
  return size * n;
}

size_t on_upload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = *t->options->body;
  // A 10-byte body read through a 4-byte buffer goes out as 4, 4 and 2 bytes; the next call
  // returns 0, which tells libcurl that the upload is complete.
  const std::size_t len = std::min(size * n, body.size() - t->sent);
  std::memcpy(buf, body.data() + t->sent, len);
  t->sent += len;
  return len;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(p, size * n);
  if (line.starts_with("HTTP/")) out->clear();  // an interim head (100 Continue) came first
  // The blank line that ends a head has no colon and is skipped. Splitting at the first colon
  // keeps later ones in the value, as in "Host: localhost:80".
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Taking the character as unsigned matters: tolower is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    out->emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

} // namespace

HttpResult http(const std::string& url, const HttpOptions& o) {
  // A static local is initialised once even when several threads make their first request
  // together.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  HttpResult r;
  Transfer transfer{&r, &o};
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  curl_slist* hdrs = nullptr;
  bool caller_expect = false;
  for (const auto& h : o.headers) {
    hdrs = curl_slist_append(hdrs, h.c_str());
    caller_expect = caller_expect || (h.size() >= 7 && strncasecmp(h.c_str(), "expect:", 7) == 0);
  }
  // No "Expect: 100-continue" unless the caller asks for it: the body goes at once.
  if (!caller_expect) hdrs = curl_slist_append(hdrs, "Expect:");
  // HEAD never sends a body. HTTP/2 marks the end of a body in its own framing, so the
  // Transfer-Encoding header is added for HTTP/1.1 only.
  const bool chunked = o.body && o.chunked_upload && o.method != "HEAD";
  if (chunked && !o.http2_prior_knowledge) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  // "*" turns proxies off for all hosts, so proxy variables in the environment cannot divert a
  // test's request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (o.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (o.method != "GET" || o.body) {
    // A body would make curl send POST: a GET with one stays a GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  if (chunked) {
    // With no POSTFIELDS set, POST makes libcurl pull the body from the read callback.
    // CUSTOMREQUEST below then changes only the method word, so a PUT uploads the same way.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    if (o.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  } else if (o.body && o.method != "HEAD") {
    // libcurl keeps this pointer without copying the data, so the body must stay unchanged until
    // the transfer ends. The explicit size lets it contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
  }
  // The "host!" prefix makes libcurl take the text as an address or host name, never as an
  // interface name.
  if (!o.local_ip.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + o.local_ip).c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   o.http2_prior_knowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  const CURLcode rc = curl_easy_perform(c);
  r.curl_code = rc;
  // Read before the result code is checked: if on_data aborts after a 200 head, head_status is 200
  // while status stays 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.head_status);
  if (rc == CURLE_OK) {
    r.status = r.head_status;
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  char* ip = nullptr;
  // The string belongs to the handle, so it is copied before the cleanup below.
  if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) r.local_ip = ip;
  curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &r.local_port);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return r;
}

namespace {

// The range the kernel takes ports from for outgoing connections and for
// port 0. A port from there can be taken by any client socket of a test
// running beside this one between the check and the server's own bind.
std::pair<int, int> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  // An unreadable or reversed range falls back to the usual Linux default.
  if (!(in >> low >> high) || low > high) return {32768, 60999};
  return {low, high};
}

// Nothing holds the port on any address: bound without SO_REUSEADDR, so a
// connection lingering in TIME_WAIT counts too.
bool unused(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor nothing can be checked, so the port counts as taken.
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Binds to port 0 so that the kernel chooses, then reads the choice back. The socket is closed
// again, so the port is reported, not reserved.
int kernel_assigned_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

} // namespace

int free_port() {
  // A random port outside the kernel's range, so only another test choosing
  // the same number at the same moment can take it.
  const auto [low, high] = ephemeral_range();
  constexpr int lowest = 10000;
  int first = 0, last = 0;
  // For the range 32768 to 60999 this picks from 10000 to 32767. If the range began at 1024, the
  // ports above it, 61000 to 65535, would serve. At least 2000 ports are required on a side, to
  // keep collisions between tests rare.
  if (low - lowest >= 2000) {
    first = lowest;
    last = low - 1;
  } else if (65535 - high >= 2000) {
    first = high + 1;
    last = 65535;
  } else {
    return kernel_assigned_port();
  }
  static std::mutex mutex;
  // Mixing in the process id gives test processes different sequences even if random_device
  // repeats itself. The generator is shared by all threads, hence the mutex.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(random);
    if (unused(port)) return port;
  }
  return kernel_assigned_port();
}

} // namespace orvane_test
