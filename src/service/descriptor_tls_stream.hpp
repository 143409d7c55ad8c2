#pragma once
// TLS over a TCP socket in which the TLS library reads and writes the socket's descriptor itself:
// the socket is non-blocking, and whenever the library needs the socket readable or writable the
// stream waits for that on the loop and calls the library again. Asio's ssl::stream instead runs
// the library over a pair of memory buffers and copies every record once more to or from the
// socket; those buffers (four of about 17 KB) stay with the connection while it idles. Here nothing is held between operations but the library's own record buffers, which it
// gives back once empty. Linux (see TlsStream).
//
// As on a socket, one read and one write may be outstanding at a time, with a handshake or a
// close_notify only on its own; all of them on the socket's loop. Errors are those of ssl::stream: the
// peer's close_notify ends a read with eof, the connection's end without it with
// stream_truncated; an operation waiting when the socket is closed, or cancelled (terminal
// cancellation through the handler's cancellation slot, as for the socket's own operations), ends
// with operation_aborted.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include "service/runtime.hpp"

namespace nudgelet::service {

// What a failure the library reports as SSL_ERROR_SSL means, by the first error `code` it queued:
// stream_truncated for the connection's end in the middle of a record, else the code itself in
// Asio's ssl category (unexpected_result when none was queued).
boost::system::error_code tls_library_failure(unsigned long code);

class DescriptorTlsStream {
 public:
  using next_layer_type = asio::basic_stream_socket<asio::ip::tcp, Loop>;
  using lowest_layer_type = next_layer_type;
  using executor_type = Loop;

  // Takes over a connected socket. Throws (the library's error string in what()) when the library
  // cannot make a TLS session (no memory).
  DescriptorTlsStream(next_layer_type socket, asio::ssl::context& settings);
  ~DescriptorTlsStream();
  // The library's transport refers to this object: it stays where it was made.
  DescriptorTlsStream(const DescriptorTlsStream&) = delete;
  DescriptorTlsStream& operator=(const DescriptorTlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // void(error_code)
  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return start<void(boost::system::error_code)>(Handshake{type}, std::forward<Token>(token));
  }
  // void(error_code, std::size_t): the first non-empty buffer is read into.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<void(boost::system::error_code, std::size_t)>(Read{first_of<asio::mutable_buffer>(buffers)},
                                                               std::forward<Token>(token));
  }
  // void(error_code, std::size_t): from the first non-empty buffer, as many records as the socket
  // takes without waiting (at least one byte, unless it fails).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<void(boost::system::error_code, std::size_t)>(Write{first_of<asio::const_buffer>(buffers)},
                                                               std::forward<Token>(token));
  }
  // void(error_code): completes once a read has something to work on (TLS bytes the library holds
  // already, or the socket readable) without the caller's buffer held meanwhile; the read may
  // still find no application data (a partial record). Counts as the outstanding read.
  template <class Token>
  auto async_wait_for_input(Token&& token) {
    return start<void(boost::system::error_code)>(AwaitInput{}, std::forward<Token>(token));
  }
  // void(error_code): sends close_notify and takes the peer's when it is there already, but waits
  // only for the socket to take ours. For a close after which nothing more is read.
  template <class Token>
  auto async_send_close_notify(Token&& token) {
    return start<void(boost::system::error_code)>(SendCloseNotify{true}, std::forward<Token>(token));
  }
  // void(error_code): sends close_notify, and only that (waiting for the socket to take it). Reads
  // may follow: they give what the peer still sends and end with eof at its close_notify. (The
  // library's own wait for the peer's close_notify, a second SSL_shutdown, would instead fail at
  // the peer's first record of data, and leave the session unable to read on.)
  template <class Token>
  auto async_send_close_notify_then_read(Token&& token) {
    return start<void(boost::system::error_code)>(SendCloseNotify{false}, std::forward<Token>(token));
  }

 private:
  enum class Wait { none, readable, writable };
  // What one round of calls into the library came to: done (with `error` and `bytes`), or to be
  // called again once the socket is readable or writable.
  struct Step {
    Wait wait = Wait::none;
    boost::system::error_code error;
    std::size_t bytes = 0;
  };

  struct Handshake {
    asio::ssl::stream_base::handshake_type type;
    bool begun = false;
    Step operator()(DescriptorTlsStream& s) {
      if (!begun) {
        begun = true;
        s.begin_handshake(type);
      }
      return s.handshake_step();
    }
  };
  struct Read {
    asio::mutable_buffer buffer;
    Step operator()(DescriptorTlsStream& s) const { return s.read_step(buffer.data(), buffer.size()); }
  };
  struct Write {
    asio::const_buffer buffer;
    Step operator()(DescriptorTlsStream& s) const { return s.write_step(buffer.data(), buffer.size()); }
  };
  struct SendCloseNotify {
    bool take_peers;
    Step operator()(DescriptorTlsStream& s) const { return s.shutdown_step(take_peers); }
  };
  struct AwaitInput {
    bool waited = false;
    Step operator()(DescriptorTlsStream& s) {
      if (waited || SSL_has_pending(s.ssl_) == 1) return {};
      waited = true;
      return Step{Wait::readable, {}, 0};
    }
  };

  // One operation: a step, a wait on the loop when the step asks for one, and so on until done.
  template <class Perform>
  class Operation {
   public:
    Operation(DescriptorTlsStream& stream, Perform perform) : stream_(&stream), perform_(std::move(perform)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      switch (state_) {
        case State::completing:
          return finish(self);
        case State::waiting:
          if (waited) {
            step_ = Step{Wait::none, waited, 0};
            return finish(self);
          }
          break;
        case State::starting:
          break;
      }
      const bool first = state_ == State::starting;
      step_ = perform_(*stream_);
      if (step_.wait != Wait::none) {
        state_ = State::waiting;
        stream_->socket_.async_wait(
            step_.wait == Wait::readable ? asio::socket_base::wait_read : asio::socket_base::wait_write,
            std::move(self));
        return;
      }
      if (first) {
        // Done at once: the handler may not run inside the call that started the operation.
        state_ = State::completing;
        asio::post(std::move(self));
        return;
      }
      finish(self);
    }

   private:
    enum class State { starting, waiting, completing };
    template <class Self>
    void finish(Self& self) {
      if constexpr (std::is_same_v<Perform, Read> || std::is_same_v<Perform, Write>)
        self.complete(step_.error, step_.bytes);
      else
        self.complete(step_.error);
    }

    DescriptorTlsStream* stream_;
    Perform perform_;
    State state_ = State::starting;
    Step step_;
  };

  template <class Signature, class Perform, class Token>
  auto start(Perform perform, Token&& token) {
    return asio::async_compose<Token, Signature>(Operation<Perform>(*this, std::move(perform)), token, socket_);
  }

  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  void begin_handshake(asio::ssl::stream_base::handshake_type type);
  Step handshake_step();
  Step read_step(void* data, std::size_t size);
  Step write_step(const void* data, std::size_t size);
  // Sends close_notify; `take_peers`: then takes the peer's if it is there already.
  Step shutdown_step(bool take_peers);
  // Before each call into the library.
  void prepare_call();
  // What the library's answer `result` to a call means.
  Step outcome(int result);

  // The library's transport: the socket's descriptor, read from the socket at every call so that
  // nothing reaches a descriptor once the socket has closed it.
  static int transport_read(BIO* bio, char* data, int size);
  static int transport_write(BIO* bio, const char* data, int size);
  static long transport_control(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* transport_method();

  next_layer_type socket_;
  SSL* ssl_ = nullptr;
  int transport_error_ = 0;  // errno of the socket call that failed in the latest library call
  bool transport_ended_ = false;  // the peer's end of the stream was read
};

}  // namespace nudgelet::service
