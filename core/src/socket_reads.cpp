#include "core/src/socket_reads.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

// ORVANE_SOCKET_READS_REACTOR_STEP (set by the build, see
// cmake/SocketReads.cmake): 1 where Asio is 1.26 (Boost 1.81) on its epoll
// reactor, whose receive step the read below replaces; 0 elsewhere (another
// Asio, another reactor, or the fallback forced by ORVANE_PLAIN_SOCKET_READS),
// where reads are Asio's public async_read_some.
#if defined(ORVANE_SOCKET_READS_REACTOR_STEP) && ORVANE_SOCKET_READS_REACTOR_STEP

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/version.hpp>

// The build checked these already; they stand here so the reactor step is
// never compiled against an Asio it was not written for.
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_HAS_IOCP)
#error "the reactor step of socket_reads relies on Asio's epoll reactor"
#endif
#if BOOST_ASIO_VERSION / 100 != 1026
#error "the reactor step of socket_reads is written against the receive operation of Asio 1.26 (Boost 1.81)"
#endif

namespace orvane_core::net {
namespace {

// What one non-blocking receive gave.
struct Received {
  bool would_block = false;      // nothing there yet
  std::size_t bytes = 0;
  boost::system::error_code ec;  // asio::error::eof at the end of the stream
  bool took_all = false;         // bytes, and the kernel reports nothing left behind them
};

Received receive(int fd, boost::asio::mutable_buffer buffer, int flags) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  Received r;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.would_block = true;
    } else {
      r.ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    return r;
  }
  if (n == 0) {
    r.ec = boost::asio::error::eof;
    return r;
  }
  r.bytes = static_cast<std::size_t>(n);
  if (r.bytes == buffer.size()) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      r.took_all = left == 0;
    }
  }
  return r;
}

}  // namespace

// One buffer to read into, and where the read tells whether it emptied the
// socket. Handed to a socket's async_read_some, it selects the receive step
// below.
struct EmptyingRead : boost::asio::mutable_buffer {
  EmptyingRead(boost::asio::mutable_buffer b, bool* emptied) : boost::asio::mutable_buffer(b), emptied(emptied) {}
  bool* emptied;
};

}  // namespace orvane_core::net

namespace boost::asio::detail {

// Asio's receive step for `EmptyingRead` on a TCP socket: the same
// non-blocking receive, and a read that left nothing behind (no byte, no end
// of stream) reports the socket as exhausted, which makes the reactor wait for
// readiness before the next read instead of trying the socket first.
template <>
class reactive_socket_recv_op_base<orvane_core::net::EmptyingRead> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/, const orvane_core::net::EmptyingRead& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const auto r = orvane_core::net::receive(o->socket_, o->buffer_, o->flags_);
    *o->buffer_.emptied = r.took_all;
    if (r.would_block) return not_done;
    o->ec_ = r.ec;
    o->bytes_transferred_ = r.bytes;
    // As in Asio's own step, a read with no bytes (end of stream, failure)
    // exhausts the socket too.
    return r.bytes == 0 || r.took_all ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  orvane_core::net::EmptyingRead buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

namespace orvane_core::net {

namespace asio = boost::asio;

void report_bytes_left(asio::ip::tcp::socket& socket) {
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

asio::awaitable<std::size_t> read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, ReadState& state,
                                       bool after_send, boost::system::error_code& ec) {
  ec = {};
  if (state.emptied && !after_send) {
    // The reactor takes the socket for empty, but a reset that came in with
    // the last bytes raises no readiness of its own: try the socket here.
    state.emptied = false;
    const auto r = receive(socket.native_handle(), buffer, MSG_DONTWAIT);
    if (!r.would_block) {
      ec = r.ec;
      co_return r.bytes;
    }
  }
  auto op = socket.async_read_some(EmptyingRead(buffer, &state.emptied), asio::redirect_error(asio::use_awaitable, ec));
  co_return co_await std::move(op);
}

}  // namespace orvane_core::net

#else  // !ORVANE_SOCKET_READS_REACTOR_STEP

namespace orvane_core::net {

namespace asio = boost::asio;

// Without the reactor step nothing is learnt from a read: every read is
// Asio's own, which tries the socket first.
void report_bytes_left(asio::ip::tcp::socket& /*socket*/) {}

asio::awaitable<std::size_t> read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                       ReadState& /*state*/, bool /*after_send*/, boost::system::error_code& ec) {
  ec = {};
  auto op = socket.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_return co_await std::move(op);
}

}  // namespace orvane_core::net

#endif  // ORVANE_SOCKET_READS_REACTOR_STEP
