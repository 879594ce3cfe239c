/*
 * Works out the addresses under which clients reach the gateway and serves them as JSON. The port
 * is settled first, and each URL is then built from that one value. The network address is
 * whatever source address the kernel picks for an outgoing UDP socket; if a step of that lookup
 * fails, only the network endpoint becomes null. Nothing is kept between requests, so each call
 * reads the environment and the routing again.
 */
#include "standalone/src/console/system/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "core/src/text.hpp"
#include "standalone/src/console/common.hpp"

namespace orvane_standalone::console::config {

namespace {

// Accepts one leading '+' and then digits up to the very end, so "+8080" gives 8080 while "++80",
// "-1", "80x" and an empty text give none. A number over 65535 is refused by from_chars as out of
// range rather than wrapped.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A documentation address (TEST-NET-1): any routable address picks the
// outgoing interface, and nothing is ever sent to it.
constexpr const char* kProbeAddress = "192.0.2.1";

} // namespace

std::uint16_t port_from(const std::optional<std::string>& bind, const std::optional<std::string>& port) {
  if (bind) {
    const auto colon = bind->rfind(':');
    const std::string_view tail = colon == std::string::npos ? std::string_view(*bind) : std::string_view(*bind).substr(colon + 1);
    if (auto p = read_port(tail)) return *p;
  }
  if (port) {
    if (auto p = read_port(*port)) return *p;
  }
  return 8181;
}

std::optional<std::string> local_network_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  if (::inet_pton(AF_INET, kProbeAddress, &probe.sin_addr) != 1) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The socket was bound to the wildcard address; connecting made the kernel choose a concrete
  // one, which is read back here.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  const auto addr = ntohl(local.sin_addr.s_addr);
  if ((addr >> 24) == 127 || addr == 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

RuntimeConfig current() {
  RuntimeConfig c;
  c.port = port_from(orvane_core::text::env("ORVANE_BIND"), orvane_core::text::env("ORVANE_PORT"));
  c.proxy_url = "http://127.0.0.1:" + std::to_string(c.port);
  c.local_endpoint = c.proxy_url + "/v1";
  if (auto addr = local_network_address()) {
    c.network_endpoint = "http://" + *addr + ":" + std::to_string(c.port) + "/v1";
  }
  return c;
}

std::string to_json(const RuntimeConfig& c) {
  common::OrderedJson j;
  j["proxyUrl"] = c.proxy_url;
  j["localEndpoint"] = c.local_endpoint;
  j["networkEndpoint"] = c.network_endpoint ? common::OrderedJson(*c.network_endpoint) : nullptr;
  j["port"] = c.port;
  return j.dump();
}

http::Response get() { return http::Response::json(200, to_json(current())); }

} // namespace orvane_standalone::console::config
