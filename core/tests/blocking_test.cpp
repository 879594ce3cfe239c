#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>

#include "core/src/blocking.hpp"

namespace asio = boost::asio;

TEST(RunBlocking, ResumesOnTheCallersExecutorWithValuesAndErrors) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  auto strand = asio::make_strand(io);
  auto task = [strand]() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 200; ++i) {
      std::string owned = "value-" + std::to_string(i);
      auto fn = [owned]() { return owned.size(); };
      const auto n = co_await orvane_core::run_blocking(std::move(fn));
      EXPECT_TRUE(strand.running_in_this_thread());
      sum += static_cast<int>(n);
    }
    bool threw = false;
    try {
      co_await orvane_core::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    co_await orvane_core::run_blocking([] {});
    co_return sum;
  };
  auto f = asio::co_spawn(strand, task(), asio::use_future);
  EXPECT_GT(f.get(), 0);
  // A pool thread can still hold a copy of the strand for a moment after the
  // task resumed; join the pool before the context goes, as the runtime does.
  orvane_core::stop_blocking_pool();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

TEST(RunBlocking, RunsInPlaceOnABlockingThread) {
  // On a thread made for blocking work the step runs where the task is;
  // elsewhere it hops to the pool. Values and errors come back alike.
  orvane_core::BlockingThread own;
  auto task = []() -> asio::awaitable<std::pair<bool, bool>> {
    const auto here = std::this_thread::get_id();
    auto op = orvane_core::run_blocking([] { return std::this_thread::get_id(); });
    const auto ran_on = co_await std::move(op);
    bool threw = false;
    try {
      co_await orvane_core::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return std::pair{ran_on == here, threw};
  };
  auto on_own = asio::co_spawn(own.executor(), task(), asio::use_future).get();
  EXPECT_TRUE(on_own.first);
  EXPECT_TRUE(on_own.second);

  asio::io_context io;
  auto elsewhere = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  auto result = elsewhere.get();
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second);
  own.stop();
}
