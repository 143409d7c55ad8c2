// The TLS stream over the socket's descriptor where the connections' tests do not reach it: a
// write that waits for a slow reader many times while a read is outstanding, the ends of the
// peer's stream, the wait for input, a close_notify sent without waiting for the peer's, reads
// after it, cancellation and close of waiting operations, a write to a peer gone, a key update
// asked by the peer while a write waits with a record half sent, and what the library's failures
// mean.

#include "service/descriptor_tls_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>

#include "service/tls_context.hpp"
#include "service_fixture.hpp"

namespace nudgelet::service {
namespace {

using namespace testing;
using boost::system::error_code;
using namespace std::chrono_literals;

// What an operation ended with, once it has.
struct Ended {
  bool done = false;
  error_code ec;
  std::size_t bytes = 0;
  auto handler() {
    return [this](error_code e, std::size_t n = 0) {
      done = true;
      ec = e;
      bytes = n;
    };
  }
};

// Reads `stream` into `received`, at most `chunk` bytes at a time, until a read fails (its error,
// the end of the stream included, goes to `ended`) or `received` holds `enough` bytes.
template <class Stream>
void read_on(Stream& stream, std::string& received, error_code& ended, std::size_t chunk,
             std::size_t enough = std::numeric_limits<std::size_t>::max()) {
  auto into = std::make_shared<std::string>(chunk, '\0');
  stream.async_read_some(asio::buffer(*into), [&stream, &received, &ended, chunk, enough, into](error_code ec,
                                                                                                 std::size_t n) {
    received.append(into->data(), n);
    ended = ec;
    if (!ec && received.size() < enough) read_on(stream, received, ended, chunk, enough);
  });
}

// A server stream and an Asio client over one loopback connection, handshaken, on one loop.
struct TlsPair {
  TlsPair() {
    settings_ = build_tls_settings(test_identity().certificate_pem, test_identity().private_key_pem).value();
    client_settings_.set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_min_proto_version(client_settings_.native_handle(), TLS1_3_VERSION);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client_socket(io_);
    client_socket.connect(acceptor.local_endpoint());
    DescriptorTlsStream::next_layer_type server_socket(io_);
    acceptor.accept(server_socket);
    server_.emplace(std::move(server_socket), *settings_);
    client_.emplace(std::move(client_socket), client_settings_);
    Ended server_done, client_done;
    server_->async_handshake(asio::ssl::stream_base::server, [&](error_code ec) { server_done.handler()(ec); });
    client_->async_handshake(asio::ssl::stream_base::client, [&](error_code ec) { client_done.handler()(ec); });
    run_until([&] { return server_done.done && client_done.done; });
    handshaken_ = server_done.done && !server_done.ec && client_done.done && !client_done.ec;
  }

  // Runs the loop until `done` holds or the patience runs out.
  bool run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(5ms);
    }
    return done();
  }

  void run_for(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }

  // Sends `text` from the client and reads it on the server.
  std::string round_trip(std::string_view text) {
    Ended sent, got;
    std::array<char, 256> into{};
    asio::async_write(*client_, asio::buffer(text.data(), text.size()), sent.handler());
    server_->async_read_some(asio::buffer(into), got.handler());
    run_until([&] { return sent.done && got.done; });
    if (!got.done || got.ec) return "(failed: " + got.ec.message() + ")";
    return std::string(into.data(), got.bytes);
  }

  asio::io_context io_;
  std::shared_ptr<TlsSettings> settings_;
  asio::ssl::context client_settings_{asio::ssl::context::tls_client};
  std::optional<DescriptorTlsStream> server_;
  std::optional<asio::ssl::stream<tcp::socket>> client_;
  bool handshaken_ = false;
};

class DescriptorTlsStreamTest : public ::testing::Test, protected TlsPair {};

TEST_F(DescriptorTlsStreamTest, WriteOfManyRecordsWaitsForASlowReaderAndArrivesWholeWhileAReadWaits) {
  ASSERT_TRUE(handshaken_);
  // A small send buffer: the write has to wait for writability time and again. (Not a small
  // receive buffer as well: set after the connection's start, over loopback, it stalls TCP.)
  server_->next_layer().set_option(asio::socket_base::send_buffer_size(4096));
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);

  Ended write, read;
  std::array<char, 64> reply{};
  asio::async_write(*server_, asio::buffer(sent), write.handler());
  server_->async_read_some(asio::buffer(reply), read.handler());
  run_for(200ms);
  ASSERT_FALSE(write.done) << "the peer reads nothing yet, so the write must wait";

  std::string received;
  error_code read_ec;
  read_on(*client_, received, read_ec, 1024, sent.size());
  ASSERT_TRUE(run_until([&] { return write.done && received.size() >= sent.size(); }));
  EXPECT_FALSE(write.ec) << write.ec.message();
  EXPECT_EQ(write.bytes, sent.size());
  EXPECT_TRUE(received == sent) << "the bytes differ";
  EXPECT_FALSE(read.done);

  asio::async_write(*client_, asio::buffer(std::string_view("done")), [](error_code, std::size_t) {});
  ASSERT_TRUE(run_until([&] { return read.done; }));
  EXPECT_EQ(std::string_view(reply.data(), read.bytes), "done");
}

TEST(DescriptorTlsStream, PeersEndsOfTheStreamEndAReadAsTheAsioStreamDoes) {
  struct Case {
    const char* name;
    std::function<void(TlsPair&)> end;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify",
       [](TlsPair& t) { t.client_->async_shutdown([](error_code) {}); },
       asio::error::eof},
      {"the connection's end without close_notify",
       [](TlsPair& t) { t.client_->next_layer().shutdown(tcp::socket::shutdown_send); },
       asio::ssl::error::stream_truncated},
      {"the connection's end in the middle of a record",
       [](TlsPair& t) {
         // An application-data record header announcing 64 bytes, then 10 of them.
         const std::string part = std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, 'x');
         asio::write(t.client_->next_layer(), asio::buffer(part));
         t.client_->next_layer().shutdown(tcp::socket::shutdown_send);
       },
       asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair t;
    ASSERT_TRUE(t.handshaken_);
    Ended read;
    std::array<char, 64> into{};
    t.server_->async_read_some(asio::buffer(into), read.handler());
    c.end(t);
    ASSERT_TRUE(t.run_until([&] { return read.done; }));
    EXPECT_EQ(read.ec, c.expected) << read.ec.message();
  }
}

TEST(DescriptorTlsStream, SendingCloseNotifyEndsOnceOursIsOutWhetherOrNotThePeersHasCome) {
  struct Case {
    const char* name;
    bool peer_closes_first;
  };
  for (const Case c : {Case{"the peer silent", false}, Case{"the peer's close_notify already there", true}}) {
    SCOPED_TRACE(c.name);
    TlsPair t;
    ASSERT_TRUE(t.handshaken_);
    Ended peer_shutdown;
    if (c.peer_closes_first) {
      t.client_->async_shutdown([&](error_code ec) { peer_shutdown.handler()(ec); });
      t.run_for(50ms);  // its close_notify is out; it now waits for ours
    }
    Ended closed;
    t.server_->async_send_close_notify([&](error_code ec) { closed.handler()(ec); });
    ASSERT_TRUE(t.run_until([&] { return closed.done; }));
    EXPECT_FALSE(closed.ec) << closed.ec.message();
    // The peer has the whole of ours: its read ends cleanly, not truncated.
    if (!c.peer_closes_first) {
      Ended read;
      std::array<char, 64> into{};
      t.client_->async_read_some(asio::buffer(into), read.handler());
      ASSERT_TRUE(t.run_until([&] { return read.done; }));
      EXPECT_EQ(read.ec, asio::error::eof) << read.ec.message();
    }
  }
}

// A close that waits for the peer's close_notify: once ours is out the session reads on, so a
// peer that still sends (data, and a key update it asks for) gets everything written before ours,
// and ours; our reads get all it sent, then eof at its close_notify; and nothing more goes out
// after our close_notify (the key update is not answered).
TEST_F(DescriptorTlsStreamTest, ReadsAfterOurCloseNotifyGiveThePeersDataThenEofAndWriteNothing) {
  ASSERT_TRUE(handshaken_);
  std::string before(200000, '\0');
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('a' + (i * 3 + i / 997) % 26);
  std::string received;
  error_code client_read_ec;
  read_on(*client_, received, client_read_ec, 4096);
  Ended write, closed;
  asio::async_write(*server_, asio::buffer(before), [&](error_code ec, std::size_t n) {
    write.handler()(ec, n);
    server_->async_send_close_notify_then_read([&](error_code e) { closed.handler()(e); });
  });
  ASSERT_TRUE(run_until([&] { return closed.done && client_read_ec; }));
  EXPECT_FALSE(write.ec) << write.ec.message();
  EXPECT_FALSE(closed.ec) << closed.ec.message();
  EXPECT_EQ(client_read_ec, asio::error::eof) << client_read_ec.message();
  EXPECT_TRUE(received == before) << "received " << received.size() << " of " << before.size();

  Ended sent, peer_closed;
  asio::async_write(*client_, asio::buffer(std::string_view("after one,")), [&](error_code, std::size_t) {
    ASSERT_EQ(SSL_key_update(client_->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::async_write(*client_, asio::buffer(std::string_view(" after two")), [&](error_code ec, std::size_t n) {
      sent.handler()(ec, n);
      client_->async_shutdown([&](error_code e) { peer_closed.handler()(e); });
    });
  });
  std::string read_after;
  error_code server_read_ec;
  read_on(*server_, read_after, server_read_ec, 64);
  ASSERT_TRUE(run_until([&] { return server_read_ec && peer_closed.done; }));
  EXPECT_FALSE(sent.ec) << sent.ec.message();
  EXPECT_EQ(read_after, "after one, after two");
  EXPECT_EQ(server_read_ec, asio::error::eof) << server_read_ec.message();
  EXPECT_FALSE(peer_closed.ec) << peer_closed.ec.message();
  run_for(50ms);
  EXPECT_EQ(client_->next_layer().available(), 0u) << "something was written after our close_notify";
}

TEST_F(DescriptorTlsStreamTest, CancelledReadEndsAbortedAndTheNextReadGetsTheData) {
  ASSERT_TRUE(handshaken_);
  asio::cancellation_signal cancel;
  Ended read;
  std::array<char, 64> into{};
  server_->async_read_some(asio::buffer(into), asio::bind_cancellation_slot(cancel.slot(), read.handler()));
  run_for(50ms);
  ASSERT_FALSE(read.done);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return read.done; }));
  EXPECT_EQ(read.ec, asio::error::operation_aborted);
  EXPECT_EQ(round_trip("after"), "after");
}

// The wait of an idle read: until the peer sends; at once when the library holds bytes already
// (the rest of a record read in part), though the socket then has nothing; aborted by cancellation.
TEST_F(DescriptorTlsStreamTest, WaitForInputWaitsForThePeerButNotForWhatTheLibraryHolds) {
  ASSERT_TRUE(handshaken_);
  Ended waited;
  server_->async_wait_for_input([&](error_code ec) { waited.handler()(ec); });
  run_for(100ms);
  EXPECT_FALSE(waited.done) << "the peer sent nothing";
  Ended sent;
  asio::async_write(*client_, asio::buffer(std::string_view("hello, world")), sent.handler());
  ASSERT_TRUE(run_until([&] { return waited.done && sent.done; }));
  EXPECT_FALSE(waited.ec) << waited.ec.message();

  std::array<char, 5> part{};
  Ended got;
  server_->async_read_some(asio::buffer(part), got.handler());
  ASSERT_TRUE(run_until([&] { return got.done; }));
  EXPECT_EQ(std::string(part.data(), got.bytes), "hello");
  Ended held;
  server_->async_wait_for_input([&](error_code ec) { held.handler()(ec); });
  ASSERT_TRUE(run_until([&] { return held.done; })) << "the library holds the rest of the record";
  EXPECT_FALSE(held.ec) << held.ec.message();
  std::array<char, 64> rest{};
  Ended more;
  server_->async_read_some(asio::buffer(rest), more.handler());
  ASSERT_TRUE(run_until([&] { return more.done; }));
  EXPECT_EQ(std::string(rest.data(), more.bytes), ", world");

  asio::cancellation_signal cancel;
  Ended cancelled;
  server_->async_wait_for_input(
      asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { cancelled.handler()(ec); }));
  run_for(50ms);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return cancelled.done; }));
  EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
}

TEST_F(DescriptorTlsStreamTest, ClosingTheSocketEndsAWaitingReadAndAWaitingWriteAborted) {
  ASSERT_TRUE(handshaken_);
  server_->next_layer().set_option(asio::socket_base::send_buffer_size(4096));
  const std::string big(4 << 20, 'z');
  Ended write, read;
  std::array<char, 64> into{};
  asio::async_write(*server_, asio::buffer(big), write.handler());
  server_->async_read_some(asio::buffer(into), read.handler());
  run_for(100ms);
  ASSERT_FALSE(write.done);
  ASSERT_FALSE(read.done);
  server_->next_layer().close();
  ASSERT_TRUE(run_until([&] { return write.done && read.done; }));
  EXPECT_EQ(read.ec, asio::error::operation_aborted);
  EXPECT_EQ(write.ec, asio::error::operation_aborted);
  // Nothing reaches a descriptor once the socket has closed it.
  Ended later;
  server_->async_read_some(asio::buffer(into), later.handler());
  ASSERT_TRUE(run_until([&] { return later.done; }));
  EXPECT_TRUE(later.ec);
}

TEST_F(DescriptorTlsStreamTest, WritingToAPeerThatResetTheConnectionFailsWithoutASignal) {
  ASSERT_TRUE(handshaken_);
  client_->next_layer().set_option(asio::socket_base::linger(true, 0));
  client_->next_layer().close();  // a reset
  run_for(20ms);
  // The first write after the reset fails with it; the ones after that find the connection gone
  // (where a plain write() would raise SIGPIPE and end the process).
  const std::string reply(64 * 1024, 'r');
  Ended write;
  for (int i = 0; i < 3; ++i) {
    write = {};
    asio::async_write(*server_, asio::buffer(reply), write.handler());
    ASSERT_TRUE(run_until([&] { return write.done; }));
  }
  EXPECT_TRUE(write.ec == asio::error::connection_reset || write.ec == asio::error::broken_pipe) << write.ec.message();
}

TEST_F(DescriptorTlsStreamTest, KeyUpdateAskedWhileAWriteWaitsForTheReaderLeavesBothDirectionsWhole) {
  ASSERT_TRUE(handshaken_);
  server_->next_layer().set_option(asio::socket_base::send_buffer_size(4096));
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 5 + i / 3001) % 26);
  Ended write;
  asio::async_write(*server_, asio::buffer(sent), write.handler());
  run_for(100ms);
  ASSERT_FALSE(write.done) << "the peer reads nothing yet, so the write must wait";

  // The library owes the peer a key update of its own while a record of the write is still on
  // its way out: the two must not mix.
  ASSERT_EQ(SSL_key_update(client_->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  EXPECT_EQ(round_trip("ping"), "ping");

  std::string received;
  error_code read_ec;
  read_on(*client_, received, read_ec, 16 * 1024, sent.size());
  ASSERT_TRUE(run_until([&] { return write.done && (received.size() >= sent.size() || read_ec); }));
  EXPECT_FALSE(write.ec) << write.ec.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_TRUE(received == sent) << "the bytes differ";
  EXPECT_EQ(round_trip("again"), "again");
}

TEST(TlsLibraryFailure, IsTheStreamsEndOnlyForTheTlsLibrarysOwnReason) {
  struct Case {
    const char* name;
    unsigned long code;
    error_code expected;
  };
  const auto as_ssl_error = [](unsigned long code) {
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  };
  const unsigned long truncated = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  const unsigned long same_number_elsewhere = ERR_PACK(ERR_LIB_EVP, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  const unsigned long data_after_close = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY);
  const Case cases[] = {
      {"the connection's end in the middle of a record", truncated, asio::ssl::error::stream_truncated},
      {"another library's error with the same reason number", same_number_elsewhere, as_ssl_error(same_number_elsewhere)},
      {"another failure of the TLS library", data_after_close, as_ssl_error(data_after_close)},
      {"nothing queued", 0, asio::ssl::error::unexpected_result},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls_library_failure(c.code), c.expected);
  }
}

}  // namespace
}  // namespace nudgelet::service
