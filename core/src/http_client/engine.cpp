#include "http_client/engine.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "http_client/errors.hpp"

namespace orvane_core::http_client::detail {
namespace {

constexpr std::string_view kShutDown = "the HTTP client was shut down";
constexpr std::string_view kCancelled = "request cancelled";

long to_millis(std::chrono::milliseconds d) {
  // libcurl reads 0 as "no limit"; a zero setting means "at once".
  return std::max<long>(1, static_cast<long>(d.count()));
}

long to_seconds(std::chrono::milliseconds d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

} // namespace

struct Engine::Active {
  std::shared_ptr<Exchange> exchange;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;  // CURLOPT_POSTFIELDS points here
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>> head;  // the head being collected
  bool head_done = false;

  Active() = default;
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  ~Active() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

Engine::Engine(ClientSettings settings) : settings_(std::move(settings)) {
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("cannot create the HTTP client (curl_multi_init failed)");
  // libcurl caps the idle connections of the whole cache, not per host; a
  // client talks to a handful of hosts, so leave room for a few of them.
  const long cache = static_cast<long>(std::max<std::size_t>(1, settings_.max_idle_per_host) * 4);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cache);
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() { stop(); }

void Engine::stop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    if (!closed_) curl_multi_wakeup(multi_);
  }
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool Engine::enqueue(Command command) {
  std::lock_guard lock(mu_);
  if (closed_ || stop_requested_) return false;
  queue_.push_back(std::move(command));
  // Under the lock: the thread cleans the multi handle up only after closing.
  curl_multi_wakeup(multi_);
  return true;
}

void Engine::start(std::shared_ptr<Exchange> exchange, PreparedRequest request) {
  auto ex = exchange;
  if (!enqueue(Command{Command::Kind::Start, std::move(exchange), std::move(request)})) {
    ex->publish([&] { ex->error = TransportError{"error sending request: " + std::string(kShutDown)}; });
  }
}

void Engine::unpause(std::shared_ptr<Exchange> exchange) {
  enqueue(Command{Command::Kind::Unpause, std::move(exchange), std::nullopt});
}

void Engine::cancel(std::shared_ptr<Exchange> exchange) {
  enqueue(Command{Command::Kind::Cancel, std::move(exchange), std::nullopt});
}

void Engine::run() {
  for (;;) {
    std::vector<Command> batch;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      stopping = stop_requested_;
      if (stopping) closed_ = true;
    }
    for (auto& command : batch) {
      if (!stopping) {
        execute(command);
      } else if (command.kind == Command::Kind::Start) {
        auto& ex = *command.exchange;
        ex.publish([&] { ex.error = TransportError{"error sending request: " + std::string(kShutDown)}; });
      }
    }
    if (stopping) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_done();
    // Sleeps until a socket is ready, one of libcurl's timers is due, or a
    // command arrives (curl_multi_wakeup).
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  while (!active_.empty()) {
    auto it = active_.begin();
    abort(*it->second, kShutDown);
    release(it->first);
  }
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

void Engine::execute(Command& command) {
  switch (command.kind) {
    case Command::Kind::Start:
      try {
        begin(command.exchange, std::move(*command.request));
      } catch (const std::exception&) {
        release(command.exchange.get());
        auto& ex = *command.exchange;
        ex.publish([&] { ex.error = TransportError{"error sending request: out of memory"}; });
      }
      break;
    case Command::Kind::Unpause:
      if (auto it = active_.find(command.exchange.get()); it != active_.end()) {
        // May deliver buffered bytes (and pause again) right here.
        curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
      }
      break;
    case Command::Kind::Cancel:
      if (auto it = active_.find(command.exchange.get()); it != active_.end()) {
        abort(*it->second, kCancelled);
        release(it->first);
      }
      break;
  }
}

void Engine::begin(std::shared_ptr<Exchange> exchange, PreparedRequest request) {
  auto owned = std::make_unique<Active>();
  Active& a = *owned;
  a.exchange = exchange;
  a.body = std::move(request.body);
  a.easy = curl_easy_init();
  if (!a.easy) {
    exchange->publish([&] { exchange->error = TransportError{"error sending request: out of memory"}; });
    return;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(a.easy, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&a));
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Verbose output would print request headers, provider keys among them.
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROGRESS, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, a.error_buffer);
  set(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&Engine::on_header));
  set(CURLOPT_HEADERDATA, static_cast<void*>(&a));
  set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&Engine::on_body));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&a));
  set(CURLOPT_CONNECTTIMEOUT_MS, to_millis(settings_.connect_timeout));
  set(CURLOPT_TIMEOUT_MS, to_millis(request.timeout));
  if (settings_.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, to_seconds(settings_.tcp_keepalive));
    set(CURLOPT_TCP_KEEPINTVL, to_seconds(settings_.tcp_keepalive));
  }
  set(CURLOPT_MAXAGE_CONN, to_seconds(settings_.idle_timeout));
  if (settings_.max_idle_per_host == 0) set(CURLOPT_FORBID_REUSE, 1L);

  const std::string& method = request.method;
  const bool sends_body = !a.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body.size()));
    set(CURLOPT_POSTFIELDS, a.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // No "Expect: 100-continue" round trip before a body; no form content
  // type the caller did not ask for.
  auto append = [&](const char* line) {
    if (rc != CURLE_OK) return;
    curl_slist* next = curl_slist_append(a.header_list, line);
    if (!next) {
      rc = CURLE_OUT_OF_MEMORY;
      return;
    }
    a.header_list = next;
  };
  append("Expect:");
  if (sends_body && !request.has_content_type) append("Content-Type:");
  for (const auto& line : request.header_lines) append(line.c_str());
  set(CURLOPT_HTTPHEADER, a.header_list);

  if (rc != CURLE_OK) {
    const std::string text = describe_failure(rc, 0, false);
    exchange->publish([&] { exchange->error = TransportError{text}; });
    return;
  }
  if (curl_multi_add_handle(multi_, a.easy) != CURLM_OK) {
    exchange->publish([&] { exchange->error = TransportError{"error sending request: out of memory"}; });
    return;
  }
  active_.emplace(exchange.get(), std::move(owned));
}

void Engine::release(Exchange* key) {
  auto it = active_.find(key);
  if (it == active_.end()) return;
  curl_multi_remove_handle(multi_, it->second->easy);
  active_.erase(it);
}

void Engine::abort(Active& a, std::string_view why) {
  auto& ex = *a.exchange;
  ex.publish([&] {
    if (ex.finished || ex.error) return;
    // Cancelling is our own doing, not a transport failure of any kind.
    std::string text = why == kCancelled ? std::string(why)
                       : ex.head_ready   ? "error decoding response body: " + std::string(why)
                                         : "error sending request: " + std::string(why);
    ex.error = TransportError{std::move(text)};
  });
}

void Engine::finish(Active& a, CURLcode result) {
  if (result == CURLE_OK && !a.head_done) deliver_head(a);
  long os_errno = 0;
  curl_easy_getinfo(a.easy, CURLINFO_OS_ERRNO, &os_errno);
  auto& ex = *a.exchange;
  ex.publish([&] {
    if (ex.finished || ex.error) return;
    if (result == CURLE_OK) {
      ex.finished = true;
    } else {
      ex.error = TransportError{describe_failure(result, os_errno, ex.head_ready, a.error_buffer)};
    }
  });
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: copy what is needed first.
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* a = reinterpret_cast<Active*>(priv);
    if (!a) continue;
    Exchange* key = a->exchange.get();
    finish(*a, result);
    release(key);
  }
}

void Engine::deliver_head(Active& a) {
  long code = 0;
  curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &code);
  a.head_done = true;
  auto& ex = *a.exchange;
  ex.publish([&] {
    ex.status = static_cast<int>(code);
    ex.headers = std::move(a.head);
    ex.head_ready = true;
  });
  a.head.clear();
}

size_t Engine::on_header(char* data, size_t size, size_t count, void* user) {
  auto& a = *static_cast<Active*>(user);
  const size_t n = size * count;
  if (a.head_done) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      a.head.clear();  // an interim head (100 Continue, 103 Early Hints)
    } else {
      deliver_head(a);
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    a.head.clear();
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t')) {
    // A folded continuation of the previous field.
    if (!a.head.empty()) {
      auto& value = a.head.back().second;
      const auto more = trim(line);
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  a.head.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t Engine::on_body(char* data, size_t size, size_t count, void* user) {
  auto& a = *static_cast<Active*>(user);
  const size_t n = size * count;
  if (!a.head_done) deliver_head(a);
  auto& ex = *a.exchange;
  {
    std::lock_guard lock(ex.mu);
    if (ex.data.size() >= kReadAhead) {
      // The reader is behind: stop reading the socket until it catches up.
      ex.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  ex.publish([&] { ex.data.append(data, n); });
  return n;
}

} // namespace orvane_core::http_client::detail
