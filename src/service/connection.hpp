#pragma once
// What a listener shares with its connections, and the set of open connections through which a
// graceful stop reaches each of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "api/http.hpp"
#include "service/event.hpp"
#include "service/options.hpp"
#include "service/tls_context.hpp"

namespace nudgelet::service {

// The in-process router as the transports see it.
struct RequestHandler {
  // Answers a request whose body has been read. Called on a worker thread; may block it.
  std::function<api::Response(const api::Request&)> answer;
  // What the head alone decides (the body not read yet), or nothing when the body is needed; a
  // transport asks before it invites the body with "100 Continue". Must not block. May be empty.
  std::function<std::optional<api::Response>(const api::Request&)> answer_before_body;
};

// An executor that is a strand: the handlers of one connection never run at the same time.
using Strand = boost::asio::any_io_executor;

class ConnectionSet;

// One accepted connection. Its I/O runs on its own strand; the listener reaches it from any
// thread through request_stop() and force_close().
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  explicit ConnectionBase(Strand strand) : strand_(std::move(strand)) {}
  virtual ~ConnectionBase() = default;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Finish the request in progress, take no further one, then close.
  void request_stop();
  // Close now: the socket is shut down at once, even while a handler runs on the strand.
  void force_close();
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }

 protected:
  virtual void on_stop_requested() = 0;  // on the strand
  virtual void on_force_close() = 0;     // on the strand

  // The descriptor that force_close() may shut down; cleared before the socket is closed.
  void publish_socket(boost::asio::ip::tcp::socket::native_handle_type fd);
  void retract_socket();

  Strand strand_;

 private:
  std::atomic<bool> stop_requested_{false};
  std::mutex fd_mutex_;
  std::optional<boost::asio::ip::tcp::socket::native_handle_type> fd_;
};

class ConnectionSet {
 public:
  // Registers a connection; false once stopping (the connection must then close at once).
  bool add(const std::shared_ptr<ConnectionBase>& connection, std::uint64_t& id);
  void remove(std::uint64_t id);
  // Asks every connection to stop gracefully; drained() is set once none is left.
  void stop_all();
  void force_close_all();
  const Event& drained() const { return drained_; }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionBase>> live_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  Event drained_;
};

// Shared by one listener and all its connections.
struct ListenerContext {
  boost::asio::any_io_executor jobs;  // where HTTP/2 streams run, each as its own job
  std::shared_ptr<const RequestHandler> handler;
  ServerOptions options;
  std::shared_ptr<TlsSettings> tls;  // null on plain HTTP
  ConnectionSet connections;
};

// The client's address as requests carry it: the IP in its usual text form, without the zone of an
// IPv6 link-local address ("fe80::1", not "fe80::1%eth0"; the zone names one of our interfaces).
api::PeerAddress peer_address_of(const boost::asio::ip::tcp::endpoint& remote);

// Takes over an accepted socket (its executor must be a strand) and serves it as its own task.
void start_connection(boost::asio::ip::tcp::socket socket, const std::shared_ptr<ListenerContext>& context);

}  // namespace nudgelet::service
