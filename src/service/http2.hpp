#pragma once
// HTTP/2: the framing over libnghttp2's session API, without I/O of its own (the session feeds it
// the bytes it reads and writes out what it collects; each complete request is handed to
// `dispatch`, whose reply comes back later through submit_response), and the session that serves
// a connection with it. Not thread-safe: everything runs on the connection's loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/http.hpp"
#include "service/connection.hpp"
#include "service/http2_memory.hpp"

struct nghttp2_session;

namespace nudgelet::service {

class Http2Engine {
 public:
  using Dispatch = std::function<void(std::int32_t stream_id, api::Request request)>;

  // nullptr when the session cannot be created.
  static std::unique_ptr<Http2Engine> create(api::PeerAddress peer, std::size_t body_limit, Dispatch dispatch);
  ~Http2Engine();
  Http2Engine(const Http2Engine&) = delete;
  Http2Engine& operator=(const Http2Engine&) = delete;

  // Feeds bytes read from the peer (the first ones start with the client preface). False when
  // the peer broke the protocol so badly that the connection must be closed.
  bool receive(const unsigned char* data, std::size_t size);
  // Appends pending output, up to about `max` bytes; false when there was none.
  bool collect_output(std::string& out, std::size_t max);
  // The reply of a dispatched request; dropped when its stream has gone meanwhile.
  void submit_response(std::int32_t stream_id, api::Response response);
  // Announces GOAWAY: streams already open are finished, no new one is accepted.
  void start_graceful_stop();
  // Nothing more to read or write: the connection can close.
  bool finished() const;
  std::size_t open_streams() const { return streams_.size(); }
  // Gives back what the library holds only while it sends: call while the connection idles.
  void release_idle_memory();

 private:
  struct Stream;
  struct Callbacks;
  Http2Engine(api::PeerAddress peer, std::size_t body_limit, Dispatch dispatch);

  void dispatch_stream(Stream& stream);

  Http2SessionMemory memory_;  // outlives the session, which allocates through it
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::int32_t highest_stream_opened_ = 0;
  // The streams this side reset last (at most 128), whose late frames are no fault of the client;
  // allocated once one is reset: most connections never reset a stream.
  std::vector<std::int32_t> reset_streams_;
  std::size_t next_reset_slot_ = 0;
  api::PeerAddress peer_;
  std::size_t body_limit_;
  Dispatch dispatch_;
  bool stopping_ = false;
};

// Serves the connection's streams (at most 100 at a time) until the peer or a graceful stop (a
// GOAWAY, then the open streams finished) ends the session, or the peer breaks the protocol; then
// closes the connection. A request that may block is answered on the blocking pool while the
// other streams go on. A connection with no stream open for the HTTP/1.1 idle limit (the
// head-read limit) is ended with GOAWAY, whatever PING or SETTINGS frames it sent meanwhile.
template <class Stream>
Task<> serve_http2(Connection<Stream>& connection);

}  // namespace nudgelet::service
