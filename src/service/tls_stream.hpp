#pragma once
// The stream a TLS connection reads and writes, chosen by what the system's sockets do best.
// Where readiness waits are the system's own (Linux), the TLS library works on the socket's
// descriptor itself: no record buffers of the stream's own per connection, no copy of each record
// between them and the socket. Elsewhere (Windows) Asio's stream over memory buffers stays, as
// the completion port reads and writes the socket natively but only emulates a readiness wait.

#include <type_traits>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/os_sockets.hpp"
#include "service/descriptor_tls_stream.hpp"
#include "service/runtime.hpp"

namespace nudgelet::service {

using Socket = asio::basic_stream_socket<asio::ip::tcp, Loop>;
using TlsStream =
    std::conditional_t<platform::native_readiness_waits, DescriptorTlsStream, asio::ssl::stream<Socket>>;

}  // namespace nudgelet::service
