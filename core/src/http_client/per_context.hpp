#pragma once
// What a client keeps on each execution context it is used on (the libcurl
// engine, the built-in client's pool): made on first use, looked up by
// client, and stopped at once when the context shuts down, since their
// sockets and timers belong to it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "core/src/http_client/client.hpp"

namespace orvane_core::http_client::detail {

// The caller's context with its work untracked: what waits there for the
// client must not keep the context's run() going. `context`, when given, is
// set to the io_context behind the executor (null for another kind).
boost::asio::any_io_executor untracked_executor(const boost::asio::any_io_executor& caller,
                                                boost::asio::io_context** context = nullptr);

template <typename T>
class PerContext;

// Where one client's object lives.
template <typename T>
struct Placement {
  boost::asio::any_io_executor executor;  // the context's, untracked
  boost::asio::io_context* io = nullptr;  // the context, when it is an io_context
  PerContext<T>* service = nullptr;
  std::uint64_t client_id = 0;
};

// T is built from (ClientSettings, Placement<T>) and has stop_now(): let go
// of everything that belongs to the context, at once.
template <typename T>
class PerContext : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PerContext(boost::asio::execution_context& context) : service(context) {}

  // The client's object here, made on first use (`created` says so); null
  // once the context is shutting down.
  std::shared_ptr<T> get(std::uint64_t client_id, const ClientSettings& settings,
                         const boost::asio::any_io_executor& caller, bool& created) {
    created = false;
    std::lock_guard lock(mu_);
    if (shut_) return nullptr;
    if (auto it = live_.find(client_id); it != live_.end()) return it->second;
    Placement<T> where;
    where.executor = untracked_executor(caller, &where.io);
    where.service = this;
    where.client_id = client_id;
    auto made = std::make_shared<T>(settings, std::move(where));
    live_.emplace(client_id, made);
    created = true;
    return made;
  }

  // A stopped object leaves the lookup; it is still stopped at shutdown if
  // something keeps it alive until then.
  void remove(std::uint64_t client_id) {
    std::shared_ptr<T> gone;  // released outside the lock
    std::lock_guard lock(mu_);
    if (auto it = live_.find(client_id); it != live_.end()) {
      gone = std::move(it->second);
      live_.erase(it);
      std::erase_if(retired_, [](const std::weak_ptr<T>& w) { return w.expired(); });
      retired_.push_back(gone);
    }
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<T>> all;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      for (auto& [client, item] : live_) all.push_back(std::move(item));
      live_.clear();
      for (auto& weak : retired_) {
        if (auto item = weak.lock()) all.push_back(std::move(item));
      }
      retired_.clear();
    }
    for (auto& item : all) item->stop_now();
  }

  std::mutex mu_;
  bool shut_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<T>> live_;
  std::vector<std::weak_ptr<T>> retired_;
};

} // namespace orvane_core::http_client::detail
