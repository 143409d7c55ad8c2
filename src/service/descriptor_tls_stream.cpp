#include "service/descriptor_tls_stream.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace nudgelet::service {

using boost::system::error_code;

namespace {

// Throws `what` failed, with the library's error string, or, where it queued no error (as for some
// failed allocations), a text that says so.
[[noreturn]] void throw_tls_error(const char* what) {
  const unsigned long code = ERR_get_error();
  if (code == 0) throw std::runtime_error(std::string(what) + ": failed, with no error from the TLS library");
  throw std::runtime_error(std::string(what) + ": " +
                           error_code(static_cast<int>(code), asio::error::get_ssl_category()).message());
}

}  // namespace

error_code tls_library_failure(unsigned long code) {
  // Reason numbers are per library: only the TLS library's own is the stream's end.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (code == 0) return asio::ssl::error::unexpected_result;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

DescriptorTlsStream::DescriptorTlsStream(next_layer_type socket, asio::ssl::context& settings)
    : socket_(std::move(socket)) {
  ssl_ = SSL_new(settings.native_handle());
  if (!ssl_) throw_tls_error("TLS session");
  BIO* transport = BIO_new(transport_method());
  if (!transport) {
    SSL_free(ssl_);
    throw_tls_error("TLS transport");
  }
  BIO_set_data(transport, this);
  BIO_set_init(transport, 1);
  SSL_set_bio(ssl_, transport, transport);
  // Partial writes: the library reports each record the socket took, as a socket's write_some
  // reports bytes, rather than holding the caller's whole buffer until all of it is out. A record
  // the socket took only in part is finished by the next call, which must pass the same bytes
  // again: they start the caller's remaining buffer, and moving-buffer mode lets that be another
  // address (asio::async_write passes the rest of its buffer anew). The library's record buffers
  // go back to it whenever they are empty: an idle connection holds none.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket has, not one record header and then one body per call.
  SSL_set_read_ahead(ssl_, 1);
  error_code ec;
  socket_.non_blocking(true, ec);
  // A blocking descriptor would stall the loop in the library: without non-blocking mode there
  // is no connection.
  if (ec) socket_.close(ec);
}

DescriptorTlsStream::~DescriptorTlsStream() { SSL_free(ssl_); }

void DescriptorTlsStream::begin_handshake(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
}

void DescriptorTlsStream::prepare_call() {
  // The library's error queue is the thread's, shared with every other connection on the loop.
  ERR_clear_error();
  transport_error_ = 0;
}

DescriptorTlsStream::Step DescriptorTlsStream::handshake_step() {
  prepare_call();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return {};
  return outcome(result);
}

DescriptorTlsStream::Step DescriptorTlsStream::read_step(void* data, std::size_t size) {
  if (size == 0) return {};
  prepare_call();
  std::size_t read = 0;
  const int result = SSL_read_ex(ssl_, data, size, &read);
  if (result == 1) return Step{Wait::none, {}, read};
  return outcome(result);
}

DescriptorTlsStream::Step DescriptorTlsStream::write_step(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t total = 0;
  while (total < size) {
    prepare_call();
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_, bytes + total, size - total, &written);
    if (result == 1) {
      total += written;
      continue;
    }
    const Step step = outcome(result);
    if (total == 0) return step;
    // What went out is reported now; a wait is the next call's (which starts with the record
    // still in flight, as the library asks).
    return Step{Wait::none, step.wait == Wait::none ? step.error : error_code(), total};
  }
  return Step{Wait::none, {}, total};
}

DescriptorTlsStream::Step DescriptorTlsStream::shutdown_step(bool take_peers) {
  prepare_call();
  int result = SSL_shutdown(ssl_);
  // 0: ours is out (a call again after a wait to write only finishes sending it), the peer's not
  // taken yet.
  if (result == 0 && !take_peers) return {};
  if (result == 0) {
    prepare_call();
    result = SSL_shutdown(ssl_);
  }
  if (result == 1) return {};
  Step step = outcome(result);
  // Ours is out (the library asks to write only while it is not); the peer's has not come.
  if (step.wait == Wait::readable) return {};
  return step;
}

DescriptorTlsStream::Step DescriptorTlsStream::outcome(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step{Wait::readable, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return Step{Wait::writable, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return Step{Wait::none, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      if (transport_error_ != 0) return Step{Wait::none, error_code(transport_error_, boost::system::system_category()), 0};
      const unsigned long code = ERR_get_error();
      // The stream ended without close_notify.
      if (code == 0) return Step{Wait::none, asio::ssl::error::stream_truncated, 0};
      return Step{Wait::none, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
    }
    case SSL_ERROR_SSL:
      return Step{Wait::none, tls_library_failure(ERR_get_error()), 0};
    default:
      return Step{Wait::none, asio::ssl::error::unexpected_result, 0};
  }
}

// --- the transport ---------------------------------------------------------------------------------

int DescriptorTlsStream::transport_read(BIO* bio, char* data, int size) {
  auto& self = *static_cast<DescriptorTlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::recv(self.socket_.native_handle(), data, static_cast<std::size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    self.transport_ended_ = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  } else {
    self.transport_error_ = errno;
  }
  return -1;
}

int DescriptorTlsStream::transport_write(BIO* bio, const char* data, int size) {
  auto& self = *static_cast<DescriptorTlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    // MSG_NOSIGNAL: a peer gone is an error here (EPIPE), not SIGPIPE for the process.
    n = ::send(self.socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(bio);
  } else {
    self.transport_error_ = errno;
  }
  return -1;
}

long DescriptorTlsStream::transport_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:  // every write goes straight to the socket
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<DescriptorTlsStream*>(BIO_get_data(bio))->transport_ended_ ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* DescriptorTlsStream::transport_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "loop socket");
    if (m) {
      BIO_meth_set_read(m, &transport_read);
      BIO_meth_set_write(m, &transport_write);
      BIO_meth_set_ctrl(m, &transport_control);
    }
    return m;
  }();
  return method;
}

}  // namespace nudgelet::service
