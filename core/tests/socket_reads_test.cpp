// The socket reads this test binary was linked with: the reactor step, which
// learns that a read emptied the socket, or Asio's plain reads, which learn
// nothing. ORVANE_EXPECT_REACTOR_STEP says which the build meant to link, so
// a binary that runs the HTTP tests over the plain reads shows it does.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "core/src/socket_reads.hpp"

namespace asio = boost::asio;

namespace {

struct Outcome {
  std::string first;   // the bytes of the first read
  bool emptied = false;
  std::string second;  // the bytes of a read after more were sent
  boost::system::error_code end;  // the read after the peer closed
};

asio::awaitable<void> exchange(asio::ip::tcp::socket& reader, asio::ip::tcp::socket& writer, Outcome& out) {
  orvane_core::net::report_bytes_left(reader);
  orvane_core::net::ReadState state;
  std::array<char, 64> buffer{};
  boost::system::error_code ec;

  co_await asio::async_write(writer, asio::buffer(std::string_view("hello")), asio::use_awaitable);
  const auto n = co_await orvane_core::net::read_some(reader, asio::buffer(buffer), state, true, ec);
  EXPECT_FALSE(ec) << ec.message();
  out.first.assign(buffer.data(), n);
  out.emptied = state.emptied;

  // The next bytes come after the read that emptied the socket: the reactor
  // learns of them from readiness.
  co_await asio::async_write(writer, asio::buffer(std::string_view("again")), asio::use_awaitable);
  const auto m = co_await orvane_core::net::read_some(reader, asio::buffer(buffer), state, true, ec);
  EXPECT_FALSE(ec) << ec.message();
  out.second.assign(buffer.data(), m);

  writer.close();
  co_await orvane_core::net::read_some(reader, asio::buffer(buffer), state, false, ec);
  out.end = ec;
}

TEST(SocketReads, TheBuildsReadsLearnWhatTheyShouldOfAnEmptiedSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);

  Outcome out;
  bool done = false;
  asio::co_spawn(io, exchange(reader, writer, out), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  io.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(out.first, "hello");
  EXPECT_EQ(out.second, "again");
  EXPECT_EQ(out.end, asio::error::eof);
  // Only the reactor step learns from the kernel that nothing was left.
  EXPECT_EQ(out.emptied, ORVANE_EXPECT_REACTOR_STEP != 0);
}

}  // namespace
