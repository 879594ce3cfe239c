# Which socket reads core/src/socket_reads.cpp builds.
#
# The reactor step replaces the receive operation of Asio 1.26 (Boost 1.81)
# on its epoll reactor, so a read that empties a socket lets the next one wait
# for readiness instead of trying the socket first. It relies on Asio's
# internals, so it is built only where they are the ones it was written
# against; elsewhere (a newer Boost, another reactor), or when
# ORVANE_PLAIN_SOCKET_READS asks for it, reads are Asio's public
# async_read_some. Both behave the same on the wire.
#
# Sets ORVANE_SOCKET_READS_REACTOR_STEP (ON/OFF) in the caller's scope.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

function(orvane_socket_reads_path)
  if(ORVANE_PLAIN_SOCKET_READS)
    set(step OFF)
    set(why "ORVANE_PLAIN_SOCKET_READS is ON")
  else()
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_LIBRARIES Boost::headers)
    check_cxx_source_compiles([[
      #include <netinet/tcp.h>
      #include <boost/asio/detail/config.hpp>
      #include <boost/asio/version.hpp>
      #if !defined(__linux__) || !defined(TCP_INQ) || !defined(TCP_CM_INQ)
      #error "no TCP_INQ"
      #endif
      #if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_HAS_IOCP)
      #error "not the epoll reactor"
      #endif
      #if BOOST_ASIO_VERSION / 100 != 1026
      #error "not Asio 1.26"
      #endif
      int main() { return 0; }
    ]] ORVANE_ASIO_1_26_EPOLL)
    cmake_pop_check_state()
    if(ORVANE_ASIO_1_26_EPOLL)
      set(step ON)
      set(why "Asio 1.26 on its epoll reactor")
    else()
      set(step OFF)
      set(why "Boost ${Boost_VERSION} is not Asio 1.26 on epoll")
    endif()
  endif()
  if(step)
    message(STATUS "Socket reads: the reactor step that skips the try on an emptied socket (${why})")
  else()
    message(STATUS "Socket reads: Asio's public async_read_some (${why})")
  endif()
  set(ORVANE_SOCKET_READS_REACTOR_STEP ${step} PARENT_SCOPE)
endfunction()
