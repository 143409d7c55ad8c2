#pragma once
// HTTP/2: the framing over libnghttp2's session API, without I/O of its own (the session feeds it
// the bytes it reads and writes out what it collects; each complete request is handed to
// `dispatch`, whose reply comes back later through submit_response), and the session that serves
// a connection with it. Not thread-safe: everything runs on the connection's loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/http.hpp"
#include "service/connection.hpp"
#include "service/http2_memory.hpp"
#include "support/clock.hpp"

struct nghttp2_session;

namespace nudgelet::service {

// How long a stream's request may take to arrive, as HTTP/1.1 allows a request: its header block
// within `head` of its first frame, the rest of it within `body` of the end of its head.
struct Http2RequestLimits {
  support::Duration head = std::chrono::seconds(30);
  support::Duration body = std::chrono::seconds(30);
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
};

class Http2Engine {
 public:
  using Dispatch = std::function<void(std::int32_t stream_id, api::Request request)>;

  // nullptr when the session cannot be created.
  static std::unique_ptr<Http2Engine> create(api::PeerAddress peer, std::size_t body_limit, Dispatch dispatch,
                                             Http2RequestLimits limits = {});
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
  // Warns the peer that the connection is about to end (a GOAWAY that still accepts every stream)
  // and sends a PING once that has gone out: once its acknowledgement is back, every stream the
  // peer opened before it saw the warning has arrived, so that the GOAWAY that follows leaves none
  // of them unprocessed. Only an acknowledgement received after that PING went out counts.
  void announce_stop();
  bool stop_announcement_acknowledged() const { return announcement_acknowledged_; }
  // Nothing more to read or write: the connection can close.
  bool finished() const;
  std::size_t open_streams() const { return streams_.size(); }
  // Open streams whose request arrived whole: what the connection is busy with. A stream whose
  // request is still arriving, or never did (reset as late), is not.
  std::size_t streams_answering() const { return streams_answering_; }
  // Requests that arrived whole so far: tells one that arrived and was answered between two looks.
  std::uint64_t requests_arrived() const { return requests_arrived_; }

  // When the first stream whose request has not arrived whole runs out of its limits.
  std::optional<support::Instant> request_deadline() const;
  // Resets (CANCEL) each stream whose request has run out of its limits; how many it reset.
  std::size_t reset_overdue_requests();

  // Replies submitted and not yet sent whole (waiting for the peer's flow-control window, or for
  // their turn); and the frames of replies sent so far, which tell whether they move.
  std::size_t replies_unsent() const { return replies_unsent_; }
  std::uint64_t reply_frames_sent() const { return reply_frames_sent_; }
  // Gives back what the library holds only while it sends: call while the connection idles.
  void release_idle_memory();

 private:
  struct Stream;
  struct Callbacks;
  Http2Engine(api::PeerAddress peer, std::size_t body_limit, Dispatch dispatch, Http2RequestLimits limits);

  void dispatch_stream(Stream& stream);
  // The stream's request has arrived whole (dispatched, or refused by its head).
  void request_arrived(Stream& stream);
  // The stream's request is no longer awaited: dispatched, refused or reset.
  void stop_awaiting(Stream& stream);
  void reply_ended(Stream& stream);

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
  Http2RequestLimits limits_;
  support::Instant now_;  // of the input being received
  std::uint64_t requests_arrived_ = 0;
  std::size_t streams_answering_ = 0;
  std::size_t requests_awaited_ = 0;  // streams whose request has not arrived whole
  std::size_t replies_unsent_ = 0;
  std::uint64_t reply_frames_sent_ = 0;
  bool stopping_ = false;
  enum class Announcement { none, notice_queued, ping_queued, ping_sent } announcement_ = Announcement::none;
  bool announcement_acknowledged_ = false;
};

// Serves the connection's streams (at most 100 at a time) until the peer or a graceful stop (a
// GOAWAY, then the open streams finished) ends the session, or the peer breaks the protocol; then
// closes the connection. A request that may block is answered on the blocking pool while the
// other streams go on. A connection with no request to answer for the HTTP/1.1 idle limit (the
// head-read limit) is ended, whatever PING or SETTINGS frames, or streams whose requests do not
// arrive, it sent meanwhile: the end announced, then GOAWAY once the peer has seen that. A stream whose request does not arrive
// within the HTTP/1.1 request limits is reset; replies that do not move for the write limit close
// the connection.
template <class Stream>
Task<> serve_http2(Connection<Stream>& connection);

}  // namespace nudgelet::service
