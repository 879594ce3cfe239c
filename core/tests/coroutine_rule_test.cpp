// What g++ 12 gets wrong with co_await, measured rather than assumed: a
// closure object made inside a co_await full-expression is destroyed twice.
// Other temporaries there, and the named-local forms, are destroyed once.
// The code base applies the named-local form only to closures; see the
// README's note on coroutines.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>

namespace asio = boost::asio;

namespace {

struct Counts {
  int made = 0;
  int gone = 0;
};

// Counts its constructions and destructions; holds nothing that a second
// destruction could damage.
struct Counted {
  explicit Counted(Counts& c) : counts(&c) { ++counts->made; }
  Counted(const Counted& o) : counts(o.counts) { ++counts->made; }
  Counted(Counted&& o) noexcept : counts(o.counts) { ++counts->made; }
  ~Counted() { ++counts->gone; }
  Counts* counts;
};

asio::awaitable<int> take_value(Counted) { co_return 1; }
asio::awaitable<int> take_function(std::function<int()> f) { co_return f(); }

// Runs `body` as a coroutine to its end; returns destructions minus constructions.
int extra_destructions(const std::function<asio::awaitable<void>(Counts&)>& body) {
  Counts counts;
  asio::io_context io;
  asio::co_spawn(io, body(counts), asio::detached);
  io.run();
  return counts.gone - counts.made;
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr int kClosureExtra = 1;  // the miscompile
#else
constexpr int kClosureExtra = 0;
#endif

} // namespace

TEST(CoroutineRule, AClosureMadeInsideACoAwaitIsDestroyedTwiceOnGcc12) {
  EXPECT_EQ(extra_destructions([](Counts& c) -> asio::awaitable<void> {
              Counted held(c);
              co_await take_function([held] { return 2; });
            }),
            kClosureExtra);
}

TEST(CoroutineRule, NamedLocalsAndOtherTemporariesAreDestroyedOnce) {
  // The workaround: the closure, or the whole operation, as a named local.
  EXPECT_EQ(extra_destructions([](Counts& c) -> asio::awaitable<void> {
              Counted held(c);
              auto op = take_function([held] { return 2; });
              co_await std::move(op);
            }),
            0);
  EXPECT_EQ(extra_destructions([](Counts& c) -> asio::awaitable<void> {
              Counted held(c);
              std::function<int()> fn = [held] { return 2; };
              co_await take_function(std::move(fn));
            }),
            0);
  // A temporary that is not a closure needs nothing.
  EXPECT_EQ(extra_destructions([](Counts& c) -> asio::awaitable<void> { co_await take_value(Counted(c)); }), 0);
  // Nor does co_await in a loop condition, in this form.
  EXPECT_EQ(extra_destructions([](Counts& c) -> asio::awaitable<void> {
              int n = 0;
              while (co_await take_value(Counted(c)) && n < 3) ++n;
            }),
            0);
}
