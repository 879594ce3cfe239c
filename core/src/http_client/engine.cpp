#include "core/src/http_client/engine.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "core/src/http_client/errors.hpp"
#include "core/src/http_client/idle_reaper.hpp"

namespace orvane_core::http_client::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kShutDown = "the HTTP client was shut down";
constexpr std::string_view kCancelled = "request cancelled";

TransportError out_of_memory() {
  return TransportError{TransportErrorKind::out_of_resources, "error sending request: out of memory"};
}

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

struct Engine::Watch {
  explicit Watch(const asio::any_io_executor& ex) : descriptor(ex) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool read_armed = false;
  bool write_armed = false;
  std::uint64_t generation = 0;
};

// The engine runs on the context itself, not on the caller's executor; the
// context is run by one thread, which serialises the engine's work.
Engine::Engine(ClientSettings settings, Placement<Engine> where)
    : settings_(std::move(settings)),
      executor_(std::move(where.executor)),
      service_(where.service),
      client_id_(where.client_id),
      timer_(std::in_place, executor_) {
  multi_ = make_multi();
  if (!multi_) throw std::runtime_error("cannot create the HTTP client (curl_multi_init failed)");
}

CURLM* Engine::make_multi() {
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kept_idle(settings_)));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  return multi;
}

Engine::~Engine() { shut_down(); }

void Engine::start(std::shared_ptr<Exchange> exchange, PreparedRequest request) {
  auto refuse = [](Exchange& ex) {
    ex.publish([&] {
      ex.error = TransportError{TransportErrorKind::shut_down, "error sending request: " + std::string(kShutDown)};
    });
  };
  if (stop_requested_.load()) {
    refuse(*exchange);
    return;
  }
  asio::dispatch(executor_, [self = shared_from_this(), exchange = std::move(exchange), refuse,
                             request = std::move(request)]() mutable {
    if (!self->multi_ || self->shutting_down_) {
      refuse(*exchange);
      return;
    }
    try {
      self->begin(exchange, std::move(request));
    } catch (const std::exception&) {
      self->release(exchange.get());
      exchange->publish([&] { exchange->error = out_of_memory(); });
    }
  });
}

void Engine::unpause(std::shared_ptr<Exchange> exchange) {
  if (stop_requested_.load()) return;
  asio::dispatch(executor_, [self = shared_from_this(), exchange = std::move(exchange)] {
    if (auto it = self->active_.find(exchange.get()); it != self->active_.end()) {
      // May deliver buffered bytes (and pause again) right here.
      curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    }
  });
}

void Engine::cancel(std::shared_ptr<Exchange> exchange) {
  if (stop_requested_.load()) return;  // stopping aborts every transfer anyway
  asio::dispatch(executor_, [self = shared_from_this(), exchange = std::move(exchange)] {
    if (auto it = self->active_.find(exchange.get()); it != self->active_.end()) {
      self->abort(*it->second, kCancelled);
      self->release(it->first);
    }
  });
}

void Engine::stop() {
  if (stop_requested_.exchange(true)) return;
  asio::dispatch(executor_, [self = shared_from_this()] {
    self->shut_down();
    if (self->service_) self->service_->remove(self->client_id_);
  });
}

void Engine::stop_now() {
  std::lock_guard lock(post_mu_);
  stop_requested_ = true;
  service_ = nullptr;  // the service is going away itself
  shut_down();
  executor_ = {};
}

// ---- idle connections --------------------------------------------------------
//
// libcurl drops a cached connection past its age (CURLOPT_MAXAGE_CONN) only
// when a later transfer looks through the cache. Without traffic nothing
// would, so the reaper wakes the engine once the last transfer has been over
// for the idle time; with no transfer since, every cached connection has been
// idle that long, and they are all closed.

// After a burst more connections are open than the few kept idle, and with
// no transfer left none of them would be closed by the cache's bound: they
// are all closed after a short while instead of the full idle time.
std::chrono::steady_clock::duration Engine::idle_limit() const {
  if (owned_.size() > kept_idle(settings_)) {
    return std::min(settings_.idle_timeout, settings_.burst_idle_timeout);
  }
  return settings_.idle_timeout;
}

void Engine::note_idle() {
  if (!active_.empty() || owned_.empty() || shutting_down_ || !multi_) return;
  idle_since_ = std::chrono::steady_clock::now();
  const auto due = idle_since_ + idle_limit();
  // A check already due by then looks at idle_since_ again.
  if (idle_check_pending_ && idle_check_due_ <= due) return;
  idle_check_pending_ = true;
  idle_check_due_ = due;
  IdleReaper::instance().schedule(weak_from_this(), due);
}

void Engine::idle_due() {
  std::lock_guard lock(post_mu_);
  if (stop_requested_.load()) return;
  asio::post(executor_, [self = shared_from_this()] { self->check_idle(); });
}

void Engine::check_idle() {
  idle_check_pending_ = false;
  if (!multi_ || shutting_down_ || !active_.empty() || owned_.empty()) return;
  const auto due = idle_since_ + idle_limit();
  if (std::chrono::steady_clock::now() < due) {
    // A transfer came and went meanwhile: look again when its connection
    // has been idle long enough.
    idle_check_pending_ = true;
    idle_check_due_ = due;
    IdleReaper::instance().schedule(weak_from_this(), due);
    return;
  }
  // Cleaning the multi handle up closes the cached connections (through
  // on_close_socket); a fresh one serves the next transfer.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [s, w] : watches_) w->descriptor.release();
  watches_.clear();
  ++timer_generation_;
  if (timer_) timer_->cancel();
  multi_ = make_multi();  // none: later requests are refused as after a shutdown
  peak_ = {};
}

void Engine::shut_down() {
  if (!multi_) return;
  shutting_down_ = true;
  while (!active_.empty()) {
    auto it = active_.begin();
    abort(*it->second, kShutDown);
    release(it->first);
  }
  for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
  spare_easy_.clear();
  // Closes the cached connections (through on_close_socket).
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [s, w] : watches_) w->descriptor.release();
  watches_.clear();
  timer_.reset();
}

// ---- libcurl's sockets and timer on the Asio reactor -----------------------

int Engine::on_socket(CURL* easy, curl_socket_t s, int what, void* user, void*) {
  auto& e = *static_cast<Engine*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto it = e.watches_.find(s);
    if (it != e.watches_.end() && e.owned_.contains(s)) {
      // A connection going back to libcurl's cache: stay registered with
      // the reactor (the next transfer on it needs no new registration),
      // stop waiting, and let waits already under way end unheard.
      Watch& w = *it->second;
      w.want = 0;
      w.read_armed = w.write_armed = false;
      w.generation = e.next_generation_++;
      boost::system::error_code ignored;
      w.descriptor.cancel(ignored);
      return 0;
    }
    e.forget(s);
    return 0;
  }
  auto it = e.watches_.find(s);
  if (it == e.watches_.end()) {
    auto w = std::make_unique<Watch>(e.executor_);
    boost::system::error_code ec;
    w->descriptor.assign(s, ec);
    if (ec) {
      // A socket the reactor cannot watch would leave its transfer waiting
      // for its time-out: end the transfer instead (not from inside
      // libcurl's call, hence the post).
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      if (auto* a = reinterpret_cast<Active*>(priv)) {
        asio::post(e.executor_, [self = e.shared_from_this(), exchange = a->exchange, why = ec.message()] {
          auto it = self->active_.find(exchange.get());
          if (it == self->active_.end()) return;
          exchange->publish([&] {
            if (!exchange->finished && !exchange->error) {
              exchange->error = TransportError{TransportErrorKind::out_of_resources,
                                               "error sending request: cannot watch the connection: " + why};
            }
          });
          self->release(it->first);
        });
      }
      return 0;
    }
    w->generation = e.next_generation_++;
    it = e.watches_.emplace(s, std::move(w)).first;
  }
  it->second->want = what;
  e.arm(s, *it->second);
  return 0;
}

void Engine::forget(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  // Leaves the reactor (pending waits end as aborted) without closing: the
  // socket is libcurl's.
  it->second->descriptor.release();
  watches_.erase(it);
}

curl_socket_t Engine::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& e = *static_cast<Engine*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  e.owned_.insert(fd);
  return fd;
}

int Engine::on_close_socket(void* user, curl_socket_t s) {
  auto& e = *static_cast<Engine*>(user);
  e.forget(s);
  e.owned_.erase(s);
  return ::close(s);
}

void Engine::arm(curl_socket_t s, Watch& w) {
  if (w.want & CURL_POLL_IN) arm_direction(s, w, true);
  if (w.want & CURL_POLL_OUT) arm_direction(s, w, false);
}

void Engine::arm_direction(curl_socket_t s, Watch& w, bool read) {
  bool& armed = read ? w.read_armed : w.write_armed;
  if (armed) return;
  armed = true;
  const std::uint64_t generation = w.generation;
  // A wait makes the reactor look at the socket afresh (it re-arms the
  // descriptor), so a socket that is ready already is reported at once.
  w.descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read
                               : asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this(), s, generation, read](boost::system::error_code ec) {
                            self->on_ready(s, generation, read, ec);
                          });
}

void Engine::on_ready(curl_socket_t s, std::uint64_t generation, bool read, boost::system::error_code ec) {
  auto it = watches_.find(s);
  if (it == watches_.end() || it->second->generation != generation || !multi_) return;
  Watch& w = *it->second;
  (read ? w.read_armed : w.write_armed) = false;
  if (ec == asio::error::operation_aborted) return;
  if (!(w.want & (read ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // no longer wanted
  int flags = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
  if (ec) flags |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi_, s, flags, &running);
  collect_done();
  // The action may have forgotten the socket, or asked for something else.
  it = watches_.find(s);
  if (it != watches_.end() && it->second->generation == generation) arm(s, *it->second);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& e = *static_cast<Engine*>(user);
  const std::uint64_t generation = ++e.timer_generation_;
  if (!e.timer_) return 0;
  if (timeout_ms < 0 || e.shutting_down_) {
    e.timer_->cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "At once": a plain post spares the timer (and its system calls).
    e.timer_->cancel();
    asio::post(e.executor_, [self = e.shared_from_this(), generation] {
      if (generation != self->timer_generation_ || !self->multi_) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
    return 0;
  }
  e.timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  e.timer_->async_wait([self = e.shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->timer_generation_ || !self->multi_) return;
    int running = 0;
    curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    self->collect_done();
  });
  return 0;
}

void Engine::begin(std::shared_ptr<Exchange> exchange, PreparedRequest request) {
  auto owned = std::make_unique<Active>();
  Active& a = *owned;
  a.exchange = exchange;
  a.body = std::move(request.body);
  if (!spare_easy_.empty()) {
    a.easy = spare_easy_.back();
    spare_easy_.pop_back();
  } else {
    a.easy = curl_easy_init();
  }
  if (!a.easy) {
    exchange->publish([&] { exchange->error = out_of_memory(); });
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
  set(CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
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
    TransportError failure = transport_failure(rc, 0, false);
    exchange->publish([&] { exchange->error = std::move(failure); });
    return;
  }
  if (curl_multi_add_handle(multi_, a.easy) != CURLM_OK) {
    exchange->publish([&] { exchange->error = out_of_memory(); });
    return;
  }
  active_.emplace(exchange.get(), std::move(owned));
  update_cache_bound();
}

// libcurl's cache bound counts the connections in use as well as the idle
// ones, and when a finished transfer finds the cache over it, the oldest idle
// connection is closed. A fixed bound below the transfers running would close
// a connection after nearly every transfer under load, and a bound that
// followed the running count exactly would close and reopen connections as
// the load wavers. So the bound is the most transfers running at once in the
// last two to four seconds, plus the few idle connections kept: connections
// beyond that are closed as the load falls.
void Engine::update_cache_bound() {
  peak_.note(active_.size());
  if (multi_) {
    const auto bound = peak_.value() + kept_idle(settings_);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(bound));
  }
}

void Engine::release(Exchange* key) {
  auto it = active_.find(key);
  if (it == active_.end()) return;
  curl_multi_remove_handle(multi_, it->second->easy);
  // The handle serves a later request: reset to libcurl's defaults, it keeps
  // its allocations, which a new handle per request would make and free
  // again each time.
  if (!shutting_down_ && spare_easy_.size() < kSpareHandles) {
    curl_easy_reset(it->second->easy);
    spare_easy_.push_back(std::exchange(it->second->easy, nullptr));
  }
  active_.erase(it);
  update_cache_bound();
  note_idle();
}

void Engine::abort(Active& a, std::string_view why) {
  auto& ex = *a.exchange;
  ex.publish([&] {
    if (ex.finished || ex.error) return;
    // Cancelling is our own doing, not a transport failure of any kind.
    std::string text = why == kCancelled ? std::string(why)
                       : ex.head_ready   ? "error decoding response body: " + std::string(why)
                                         : "error sending request: " + std::string(why);
    ex.error = TransportError{why == kCancelled ? TransportErrorKind::cancelled : TransportErrorKind::shut_down,
                              std::move(text)};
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
      ex.error = transport_failure(result, os_errno, ex.head_ready, a.error_buffer);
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



std::size_t kept_idle(const ClientSettings& settings) { return std::max<std::size_t>(1, settings.max_idle_per_host); }

void RecentPeak::note(std::size_t running) {
  constexpr auto kWindow = std::chrono::seconds(2);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= kWindow) {
    // A window with nothing noted in it counts as an empty one.
    before_ = now - window_start_ < 2 * kWindow ? now_ : 0;
    now_ = 0;
    window_start_ = now;
  }
  now_ = std::max(now_, running);
}

asio::any_io_executor untracked_executor(const asio::any_io_executor& caller, asio::io_context** context) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (context) *context = nullptr;
  if (const auto* plain = caller.target<Plain>()) {
    if (context) *context = &plain->context();
    return *plain;
  }
  if (const auto* tracked = caller.target<Tracked>()) {
    if (context) *context = &tracked->context();
    return asio::require(*tracked, asio::execution::outstanding_work.untracked);
  }
  return asio::prefer(caller, asio::execution::outstanding_work.untracked);
}

} // namespace orvane_core::http_client::detail
