#include "service/http2.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/this_coro.hpp>

#include "service/response_head.hpp"

namespace nudgelet::service {

namespace {
constexpr std::uint32_t max_concurrent_streams = 100;
// The request head fields of one stream, names and values together.
constexpr std::size_t max_header_list_size = 64 * 1024;
constexpr std::size_t reset_streams_kept = 128;
// The data of the PING that follows a stop announcement, told from the peer's own by its ACK.
constexpr std::array<std::uint8_t, 8> announcement_ping{'n', 'u', 'd', 'g', 'e', 'l', 'e', 't'};

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

bool is_announcement_ping(const nghttp2_ping& ping) {
  return std::memcmp(ping.opaque_data, announcement_ping.data(), announcement_ping.size()) == 0;
}
}  // namespace

struct Http2Engine::Stream {
  std::int32_t id = 0;
  api::Request request;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool dispatched = false;  // or reset for being late: its request is no longer awaited
  bool arrived = false;     // its request arrived whole: the connection is busy with it
  bool head_request = false;
  bool replying = false;  // a reply submitted and not yet sent whole
  support::Instant request_deadline;  // while not dispatched
  // Replied before the peer finished sending: reset the stream once the reply is out.
  bool reset_after_reply = false;
  std::string body;  // the reply body being sent
  std::size_t body_sent = 0;
};

struct Http2Engine::Callbacks {
  static Http2Engine& engine(void* user_data) { return *static_cast<Http2Engine*>(user_data); }

  static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // A HEADERS frame on a client stream id no higher than one opened already may only be the
  // trailers of a stream still open, or a late frame for a stream this side reset (the client
  // may not have seen the reset yet); anything else opens a stream at or below one already
  // opened, a connection error. The library cannot tell: it ignores such a frame unless it still
  // keeps a record of that stream, and it keeps none for an id the client skipped or for a stream
  // closed a while ago. Once GOAWAY is out, late frames for streams past its last id are expected.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;  // the library refuses even ids itself
    Http2Engine& self = engine(user_data);
    if (hd->stream_id > self.highest_stream_opened_) {
      self.highest_stream_opened_ = hd->stream_id;
      return 0;
    }
    if (self.stopping_ || self.streams_.contains(hd->stream_id) ||
        std::find(self.reset_streams_.begin(), self.reset_streams_.end(), hd->stream_id) != self.reset_streams_.end())
      return 0;
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Engine& self = engine(user_data);
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.peer = self.peer_;
    stream->request_deadline = self.now_ + self.limits_.head;
    if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get()) != 0)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    // Owned by the engine, which frees it when the stream closes or the session goes away (the
    // library does not report the close of streams still open when the session is deleted).
    self.streams_.insert_or_assign(frame->hd.stream_id, std::move(stream));
    ++self.requests_awaited_;
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream || stream->headers_too_large) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > max_header_list_size) {
      stream->headers_too_large = true;
      stream->request.headers.clear();
      return 0;
    }
    const std::string_view n = view(name, namelen);
    const std::string_view v = view(value, valuelen);
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") stream->request.method.assign(v);
      else if (n == ":path") stream->request.target.assign(v);
      return 0;
    }
    stream->request.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Stream* stream = stream_of(session, stream_id);
    if (!stream || stream->dispatched || stream->headers_too_large) return 0;
    Http2Engine& self = engine(user_data);
    if (stream->request.body.size() + len > self.body_limit_) {
      // Stop buffering: the router answers at once and the rest of the body is not wanted.
      stream->request.body_over_limit = true;
      stream->reset_after_reply = true;
      self.dispatch_stream(*stream);
      return 0;
    }
    stream->request.body.append(view(data, len));
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Engine& self = engine(user_data);
    if (frame->hd.type == NGHTTP2_PING) {
      // Only the answer to the announcement's PING once it is out: not one the peer sent before.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self.announcement_ == Announcement::ping_sent &&
          is_announcement_ping(frame->ping))
        self.announcement_acknowledged_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream || stream->dispatched) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // The head is in; now the body has its own time.
      if (frame->hd.type == NGHTTP2_HEADERS) stream->request_deadline = self.now_ + self.limits_.body;
      return 0;
    }
    if (stream->headers_too_large) {
      self.request_arrived(*stream);
      self.submit_response(stream->id, api::Response{431, {}, {}});
      return 0;
    }
    self.dispatch_stream(*stream);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY || frame->hd.type == NGHTTP2_PING) {
      announcement_frame_sent(engine(user_data), *frame);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Http2Engine& self = engine(user_data);
      if (self.reset_streams_.size() < reset_streams_kept) {
        self.reset_streams_.push_back(frame->hd.stream_id);
      } else {
        self.reset_streams_[self.next_reset_slot_] = frame->hd.stream_id;
        self.next_reset_slot_ = (self.next_reset_slot_ + 1) % reset_streams_kept;
      }
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream || !stream->replying) return 0;
    Http2Engine& self = engine(user_data);
    ++self.reply_frames_sent_;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    self.reply_ended(*stream);
    if (stream->reset_after_reply && !nghttp2_session_get_stream_remote_close(session, stream->id))
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  // The steps of a stop announcement: its PING queued once its notice has gone out, and marked
  // as out once it has.
  static void announcement_frame_sent(Http2Engine& self, const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_GOAWAY && self.announcement_ == Announcement::notice_queued &&
        static_cast<std::uint32_t>(frame.goaway.last_stream_id) == 0x7fffffffu) {
      if (self.stopping_) return;  // the final GOAWAY is on its way already
      if (nghttp2_submit_ping(self.session_, NGHTTP2_FLAG_NONE, announcement_ping.data()) == 0)
        self.announcement_ = Announcement::ping_queued;
      return;
    }
    if (frame.hd.type == NGHTTP2_PING && !(frame.hd.flags & NGHTTP2_FLAG_ACK) &&
        self.announcement_ == Announcement::ping_queued && is_announcement_ping(frame.ping))
      self.announcement_ = Announcement::ping_sent;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Stream* stream = stream_of(session, stream_id);
    if (!stream) return 0;
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    Http2Engine& self = engine(user_data);
    self.reply_ended(*stream);  // when it closed before its reply was out
    self.stop_awaiting(*stream);
    if (stream->arrived) --self.streams_answering_;
    self.streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void*) {
    Stream* stream = stream_of(session, stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, stream->body.size() - stream->body_sent);
    std::memcpy(buf, stream->body.data() + stream->body_sent, n);
    stream->body_sent += n;
    if (stream->body_sent == stream->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

std::unique_ptr<Http2Engine> Http2Engine::create(api::PeerAddress peer, std::size_t body_limit, Dispatch dispatch,
                                                 Http2RequestLimits limits) {
  std::unique_ptr<Http2Engine> engine(
      new Http2Engine(std::move(peer), body_limit, std::move(dispatch), std::move(limits)));
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  const int rc =
      nghttp2_session_server_new3(&engine->session_, callbacks, engine.get(), nullptr, engine->memory_.allocator());
  nghttp2_session_callbacks_del(callbacks);
  if (rc != 0) return nullptr;
  engine->memory_.session_created();

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_header_list_size)},
  }};
  if (nghttp2_submit_settings(engine->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0)
    return nullptr;
  return engine;
}

Http2Engine::Http2Engine(api::PeerAddress peer, std::size_t body_limit, Dispatch dispatch, Http2RequestLimits limits)
    : peer_(std::move(peer)), body_limit_(body_limit), dispatch_(std::move(dispatch)), limits_(std::move(limits)) {}

Http2Engine::~Http2Engine() {
  if (session_) nghttp2_session_del(session_);
}

bool Http2Engine::receive(const unsigned char* data, std::size_t size) {
  now_ = limits_.clock->now();
  const ssize_t rc = nghttp2_session_mem_recv(session_, data, size);
  return rc >= 0;
}

bool Http2Engine::collect_output(std::string& out, std::size_t max) {
  bool any = false;
  while (out.size() < max) {
    const std::uint8_t* chunk = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &chunk);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    any = true;
  }
  return any;
}

void Http2Engine::dispatch_stream(Stream& stream) {
  request_arrived(stream);
  stream.head_request = stream.request.method == "HEAD";
  dispatch_(stream.id, std::move(stream.request));
}

void Http2Engine::submit_response(std::int32_t stream_id, api::Response response) {
  Stream* stream = Callbacks::stream_of(session_, stream_id);
  if (!stream) return;
  const DecimalText status(response.status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 3);
  auto add = [&nva](std::string_view n, std::string_view v) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status.view());
  const ResponseHead head(response, false);
  head.for_each_field(add);
  // A reply to HEAD goes without its body; its head gave the body's length.
  stream->body = stream->head_request ? std::string() : std::move(response.body);
  stream->body_sent = 0;

  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_body;
  if (nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), stream->body.empty() ? nullptr : &provider) ==
          0 &&
      !stream->replying) {
    stream->replying = true;
    ++replies_unsent_;
  }
}

void Http2Engine::request_arrived(Stream& stream) {
  stop_awaiting(stream);
  if (stream.arrived) return;
  stream.arrived = true;
  ++streams_answering_;
  ++requests_arrived_;
}

void Http2Engine::stop_awaiting(Stream& stream) {
  if (stream.dispatched) return;
  stream.dispatched = true;
  --requests_awaited_;
}

void Http2Engine::reply_ended(Stream& stream) {
  if (!stream.replying) return;
  stream.replying = false;
  --replies_unsent_;
}

std::optional<support::Instant> Http2Engine::request_deadline() const {
  std::optional<support::Instant> first;
  if (requests_awaited_ == 0) return first;  // the usual case: every request came whole
  for (const auto& [id, stream] : streams_) {
    if (!stream->dispatched && (!first || stream->request_deadline < *first)) first = stream->request_deadline;
  }
  return first;
}

std::size_t Http2Engine::reset_overdue_requests() {
  if (requests_awaited_ == 0) return 0;
  const support::Instant now = limits_.clock->now();
  std::vector<std::int32_t> overdue;
  for (const auto& [id, stream] : streams_) {
    if (!stream->dispatched && stream->request_deadline <= now) overdue.push_back(id);
  }
  for (const std::int32_t id : overdue) {
    stop_awaiting(*streams_.at(id));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return overdue.size();
}

void Http2Engine::start_graceful_stop() {
  if (stopping_) return;
  stopping_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Engine::announce_stop() {
  if (stopping_) return;
  // The library sends PINGs before GOAWAY frames queued earlier: the PING is queued once the
  // notice has gone out (Callbacks::announcement_frame_sent).
  if (nghttp2_submit_shutdown_notice(session_) != 0) return;
  announcement_ = Announcement::notice_queued;
  announcement_acknowledged_ = false;
}

void Http2Engine::release_idle_memory() {
  if (streams_.empty() && nghttp2_session_want_write(session_) == 0) memory_.release_frame_buffer();
}

bool Http2Engine::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

// --- the session ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t write_batch = 64 * 1024;
using SteadyTime = std::chrono::steady_clock::time_point;

// Shared with the writes and the blocking answers in flight, which may end after the reader.
template <class Stream>
class Http2Session : public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  explicit Http2Session(Connection<Stream>& connection)
      : connection_(connection.shared_from_this()),
        writer_idle_(connection.stream().get_executor()),
        deadline_timer_(connection.stream().get_executor()) {}

  // `keep` is the session itself, held by the coroutine.
  Task<> run([[maybe_unused]] std::shared_ptr<Http2Session> keep) {
    struct Ended {
      bool& ended;
      ~Ended() { ended = true; }
    } const mark_ended{ended_};
    Connection<Stream>& c = *connection_;
    const ServerOptions& options = c.options();
    engine_ = Http2Engine::create(
        c.peer(), api::request_body_limit,
        [this](std::int32_t stream_id, api::Request request) { ready_.emplace_back(stream_id, std::move(request)); },
        Http2RequestLimits{options.header_read_timeout, options.body_read_timeout});
    if (!engine_) co_return;
    bool ok = receive_buffered();
    kick_write();
    while (ok && !c.closed()) {
      if (!goaway_) {
        if (c.stop_requested() || (announced_ && (engine_->stop_announcement_acknowledged() || announcement_expired_))) {
          goaway_ = true;
          engine_->start_graceful_stop();
          kick_write();
        } else if (idle_expired_ && !announced_) {
          announced_ = true;
          announced_at_ = std::chrono::steady_clock::now();
          engine_->announce_stop();
          kick_write();
        }
      }
      if (engine_->finished() && !writing_) break;
      watch_deadlines();
      const bool idle = engine_->open_streams() == 0;
      if (idle) release_idle_memory();
      c.set_interruptible(true);
      const auto [ec] = co_await c.read_some(idle);
      c.set_interruptible(false);
      if (c.closed()) co_return;
      if (ec) {
        if (ec != asio::error::operation_aborted) co_return;
        // Woken to look at the session again: a graceful stop, the idle limit, or nothing left
        // to do.
        co_await asio::this_coro::reset_cancellation_state();
        continue;
      }
      ok = receive_buffered();
      kick_write();
    }
    c.disarm_read();
    if (!ok) {
      // Send what the session still has (such as its GOAWAY), then close with lingering: the
      // peer may still be sending what the session refused (the rest of an oversized header
      // block), and closing on unread input would reset the connection under its feet, before
      // it has read the GOAWAY.
      while (writing_ && !c.closed()) {
        writer_idle_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await writer_idle_.async_wait(use_task_tuple);
      }
      std::string last;
      engine_->collect_output(last, write_batch);
      bool sent = !c.closed();
      if (sent && !last.empty()) sent = co_await c.write(last);
      if (sent) co_await c.close_gracefully(PeerInput::unread);
      co_return;
    }
    // A session that ended by itself (a protocol error such as a header block beyond the
    // decoder's limit answered with GOAWAY) may leave the peer in the middle of sending.
    co_await c.close_gracefully(goaway_ ? PeerInput::possible : PeerInput::unread);
  }

 private:
  // Feeds what was read to the engine and answers the requests it completed.
  bool receive_buffered() {
    auto& buffer = connection_->buffer();
    bool ok = true;
    if (buffer.size() > 0) {
      ok = engine_->receive(static_cast<const unsigned char*>(buffer.data().data()), buffer.size());
      buffer.consume(buffer.size());
    }
    // Replies given at once go out with the rest of this round's output, written by the caller.
    answering_ = true;
    for (const auto& [stream_id, request] : ready_) {
      connection_->answer(request, [self = this->shared_from_this(), id = stream_id](api::Response response) {
        if (self->ended_ || self->connection_->closed()) return;
        self->engine_->submit_response(id, std::move(response));
        if (!self->answering_) self->kick_write();
      });
    }
    answering_ = false;
    ready_.clear();
    return ok;
  }

  void kick_write() {
    Connection<Stream>& c = *connection_;
    if (c.closed() || writing_) return;
    out_.clear();
    engine_->collect_output(out_, write_batch);
    watch_deadlines();  // sending a reply may have closed the last stream, or moved a stalled one
    if (out_.empty()) {
      if (engine_->finished()) c.wake_reader();  // so that it ends the connection
      return;
    }
    writing_ = true;
    c.start_write(out_, [self = this->shared_from_this()] {
      self->writing_ = false;
      self->writer_idle_.cancel();
      self->kick_write();
    });
  }

  // What a burst of requests took, given back while no stream is open (the reads' buffer by the
  // idle read itself).
  void release_idle_memory() {
    if (ready_.capacity() > 0) ready_ = {};
    if (!writing_ && out_.capacity() > 0) out_ = std::string();
    if (!writing_) engine_->release_idle_memory();
  }

  // The session's limits, on one timer, which moves only when a limit comes earlier than it:
  // - idle: with no stream open whose request has arrived the connection is idle, whatever PING
  //   or SETTINGS frames come meanwhile, and whatever streams whose requests are still arriving
  //   (or never do, and are reset for it); the HTTP/1.1 idle limit after the last such stream
  //   closed (or the session began) it announces its end, and once the peer has seen that, it
  //   ends with GOAWAY. A request that arrives starts the clock again, also one that arrived and
  //   was answered between two looks. A stream still arriving at the GOAWAY is served still.
  // - a stream whose request has not arrived within the HTTP/1.1 request limits is reset.
  // - replies that make no progress (the peer's flow-control window stays shut) for the write
  //   limit close the connection, as a reply the peer does not read over HTTP/1.1.
  // - a stop announcement whose PING is not acknowledged within the lingering limit is taken as
  //   seen.
  void watch_deadlines() {
    if (ended_ || connection_->closed()) return;
    const ServerOptions& options = connection_->options();
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::uint64_t arrived = engine_->requests_arrived();
    if (engine_->streams_answering() > 0 || announced_ || goaway_)
      idle_since_.reset();
    else if (!idle_since_ || arrived != requests_seen_)
      idle_since_ = now;
    requests_seen_ = arrived;
    const std::uint64_t sent = engine_->reply_frames_sent();
    if (engine_->replies_unsent() == 0)
      stalled_since_.reset();
    else if (!stalled_since_ || sent != reply_frames_seen_)
      stalled_since_ = now;
    reply_frames_seen_ = sent;

    std::optional<SteadyTime> due = engine_->request_deadline();
    const auto consider = [&due](std::optional<SteadyTime> at, support::Duration limit) {
      if (!at) return;
      const SteadyTime end = *at + std::chrono::duration_cast<SteadyTime::duration>(limit);
      if (!due || end < *due) due = end;
    };
    consider(idle_since_, options.header_read_timeout);
    consider(stalled_since_, options.write_timeout);
    if (announced_ && !goaway_) consider(announced_at_, options.lingering_close);
    if (!due) return;
    if (deadline_waiting_) {
      // A later limit is noticed when the timer fires; an earlier one ends the wait, whose handler
      // then looks again.
      if (*due < deadline_timer_.expiry()) deadline_timer_.expires_at(*due);
      return;
    }
    deadline_timer_.expires_at(*due);
    deadline_waiting_ = true;
    deadline_timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code&) {
      if (const auto self = weak.lock()) self->on_deadline();
    });
  }

  void on_deadline() {
    deadline_waiting_ = false;
    if (ended_ || connection_->closed()) return;
    const ServerOptions& options = connection_->options();
    const SteadyTime now = std::chrono::steady_clock::now();
    const auto passed = [now](std::optional<SteadyTime> at, support::Duration limit) {
      return at && *at + std::chrono::duration_cast<SteadyTime::duration>(limit) <= now;
    };
    if (passed(stalled_since_, options.write_timeout)) {
      connection_->close_now();
      return;
    }
    if (engine_->reset_overdue_requests() > 0) kick_write();
    if (passed(idle_since_, options.header_read_timeout)) {
      idle_since_.reset();
      idle_expired_ = true;
      connection_->wake_reader();
    }
    if (announced_ && !goaway_ && passed(announced_at_, options.lingering_close)) {
      announcement_expired_ = true;
      connection_->wake_reader();
    }
    watch_deadlines();
  }

  std::shared_ptr<Connection<Stream>> connection_;
  std::unique_ptr<Http2Engine> engine_;
  std::vector<std::pair<std::int32_t, api::Request>> ready_;
  std::string out_;
  bool writing_ = false;
  bool answering_ = false;  // handing this round's requests to the router
  bool goaway_ = false;
  bool ended_ = false;
  bool idle_expired_ = false;
  bool announced_ = false;  // the end announced, its PING not yet acknowledged
  bool announcement_expired_ = false;
  bool deadline_waiting_ = false;
  std::optional<SteadyTime> idle_since_;  // no request being answered since then
  std::optional<SteadyTime> stalled_since_;  // replies unsent and not moving since then
  SteadyTime announced_at_;
  std::uint64_t requests_seen_ = 0;
  std::uint64_t reply_frames_seen_ = 0;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Loop> writer_idle_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Loop> deadline_timer_;
};

}  // namespace

template <class Stream>
Task<> serve_http2(Connection<Stream>& connection) {
  // Not a coroutine itself: the session's run is all that stays of serving while a connection idles.
  auto session = std::make_shared<Http2Session<Stream>>(connection);
  Http2Session<Stream>& serving = *session;
  return serving.run(std::move(session));
}

template Task<> serve_http2(Connection<Socket>&);
template Task<> serve_http2(Connection<TlsStream>&);

}  // namespace nudgelet::service
