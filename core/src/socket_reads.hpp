#pragma once
// Socket reads that skip the try on a socket known to be empty.
//
// Asio's reactor tries every read on the socket at once (a "speculative"
// read) unless it knows the socket is empty, and it learns that only at end
// of stream. In request/answer traffic that costs a read that finds nothing
// on every turn: after an answer is sent the next request is not there yet,
// and after a request is sent upstream its answer is not there yet.
//
// Here a read that takes everything the socket holds also tells the reactor
// that the socket is empty, so the next read waits for readiness first. The
// kernel says how much is left after each read (TCP_INQ), counting a pending
// end of stream as something left. The reactor's own flag is raised again by
// every readiness event, so bytes that come later are never missed. What
// that leaves is a reset that came in together with the bytes of the
// emptying read: the next write surfaces it, and a read that follows a read
// without a write in between tries the socket itself first.
//
// This replaces the receive step of Asio 1.26's epoll reactor. Where the
// build finds another Asio or reactor, or ORVANE_PLAIN_SOCKET_READS forces
// it, these are Asio's plain async_read_some reads (cmake/SocketReads.cmake).
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orvane_core::net {

// What one socket's reads have learnt so far.
struct ReadState {
  bool emptied = false;  // the last read took everything the socket held
};

// Asks the kernel to report what is left with every read. Without it (a
// kernel that lacks TCP_INQ) reads work as usual and never count as having
// emptied the socket.
void report_bytes_left(boost::asio::ip::tcp::socket& socket);

// Reads some bytes into `buffer`, or fails with `ec` (asio::error::eof at the
// end of the stream). `after_send`: something was written to the socket
// since its last read.
boost::asio::awaitable<std::size_t> read_some(boost::asio::ip::tcp::socket& socket,
                                              boost::asio::mutable_buffer buffer, ReadState& state,
                                              bool after_send, boost::system::error_code& ec);

}  // namespace orvane_core::net
