// The HTTP/1.1 parser and the HTTP/2 engine on their own, fed well-formed and mangled input.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include <boost/beast/core/flat_buffer.hpp>
#include <nghttp2/nghttp2.h>

#include "service/http1.hpp"
#include "service/http2.hpp"

namespace nudgelet::service {
namespace {

// Feeds `bytes` to a fresh parser the way the connection does; true when a request came out.
bool parse_http1(std::string_view bytes, api::Request& request) {
  // Each call builds its own parser, which writes fields and body straight into `request` and
  // holds the body to api::request_body_limit, so no parser state passes from one test input to
  // the next.
  RequestParser parser(request, api::request_body_limit);
  boost::beast::error_code ec;
  std::size_t used = 0;
  // put may take only part of what it is given, such as just the head, so the loop feeds it again
  // from the first unused byte until the message is done or the bytes run out.
  while (used < bytes.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // need_more means the bytes stop partway through a message; the loop ends, and the result then
    // rests on is_done, which is false at that point.
    if (ec == boost::beast::http::error::need_more) break;
    if (ec) return false;
    // A call that takes no bytes and reports no error would otherwise spin forever, so the input
    // is treated as incomplete.
    if (n == 0) break;
    used += n;
  }
  // Bytes after a complete message, such as a second pipelined request, are left unread; the
  // transfer-coding test depends on this.
  return parser.is_done();
}

TEST(Http1Parser, FillsTheRequestDirectly) {
  api::Request request;
  // The token field is sent twice with different capitalisation, so the test checks that both
  // values survive under one lower-case name and that the "Host" line sent first is still first.
  ASSERT_TRUE(parse_http1("POST /v1/command?x=1 HTTP/1.1\r\nHost: pc\r\nX-Nudgelet-Token: t\r\nx-nudgelet-token: second\r\n"
                          "Content-Length: 4\r\n\r\nbody",
                          request));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/command?x=1");
  EXPECT_EQ(request.body, "body");
  EXPECT_FALSE(request.body_over_limit);
  // Names in lower case, every value kept, in order.
  EXPECT_EQ(request.header_values("x-nudgelet-token"), (std::vector<std::string_view>{"t", "second"}));
  EXPECT_EQ(request.headers.front().first, "host");
}

TEST(Http1Parser, ATargetInAbsoluteFormBecomesItsPathAndQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1/v1/health", "/v1/health"},
      {"http://127.0.0.1:7777/v1/pairing/status?device_id=a", "/v1/pairing/status?device_id=a"},
      {"HTTPS://user@pc.local:7778/v1/info", "/v1/info"},
      {"http://127.0.0.1", "/"},
      {"http://127.0.0.1?x=1", "/?x=1"},
      {"/v1/health?x=http://y/z", "/v1/health?x=http://y/z"},  // origin form as it is
      {"ftp://127.0.0.1/v1/health", "ftp://127.0.0.1/v1/health"},  // not a URI of this server
      {"*", "*"},
  };
  for (const auto& [target, expected] : cases) {
    api::Request request;
    // Each case gets a fresh request and a minimal head, so only the target differs between runs.
    ASSERT_TRUE(parse_http1("GET " + target + " HTTP/1.1\r\nhost: pc\r\n\r\n", request)) << target;
    EXPECT_EQ(request.target, expected) << target;
  }
}

TEST(Http1Parser, MangledInputNeverBreaksIt) {
  // The seed is a chunked POST whose chunk sizes and data give the edits framing to damage.
  const std::string seed =
      "POST /v1/command HTTP/1.1\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
      "5\r\n{\"a\":\r\n3\r\n1}\n\r\n0\r\n\r\n";
  // A fixed seed keeps the 20000 mangled inputs the same on every run, so a failure can be
  // reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string input = seed;
    // Between 1 and 8 edits; the seed is far longer than 8 bytes, so erasing can never leave the
    // string empty before `% input.size()`.
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position is drawn from the current size, because earlier erasures and insertions have
      // already changed it.
      const std::size_t at = random() % input.size();
      switch (random() % 3) {
        case 0: input[at] = static_cast<char>(random() % 256); break;
        case 1: input.erase(at, 1); break;
        default: input.insert(at, 1, static_cast<char>(random() % 256)); break;
      }
    }
    api::Request request;
    (void)parse_http1(input, request);
    // Even when chunk sizes are corrupted, the body handed over must stay within the configured
    // limit.
    EXPECT_LE(request.body.size(), api::request_body_limit);
  }
}

TEST(Http1Parser, ATransferCodingOtherThanChunkedLastIsRefused) {
  // Taken as a body of unknown length, never as an empty body followed by the next request.
  for (const char* coding : {"chunked, identity", "xchunked", "gzip", "identity"}) {
    api::Request request;
    // A refusal shows up as false, either from an error or from a body that waits for the
    // connection to close. Had the parser taken the body as empty, it would stop at the blank line
    // and return true.
    EXPECT_FALSE(parse_http1(std::string("POST /v1/command HTTP/1.1\r\ntransfer-encoding: ") + coding +
                                 "\r\n\r\nGET /v1/health HTTP/1.1\r\n\r\n",
                             request))
        << coding;
  }
  api::Request chunked;
  // With chunked last, the body is framed by its chunks, and the expected body is the raw "{}"
  // with no gzip decoding applied.
  EXPECT_TRUE(parse_http1("POST / HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", chunked));
  EXPECT_EQ(chunked.body, "{}");
}

// The result points into `name` and `value` without copying them, so both strings must outlive
// every use of the field. This is why callers pass statics or named locals. The const_cast is
// there only because the struct's pointers are non-const.
nghttp2_nv header_field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// A client session of the same library, to produce real frames and read the replies.
class Http2Pair {
 public:
  Http2Pair() {
    // The dispatch callback records each stream id together with its request, so tests can reply
    // later in any order.
    engine_ = Http2Engine::create({"127.0.0.1", 5000}, api::request_body_limit,
                                  [this](std::int32_t id, api::Request r) { dispatched_.emplace_back(id, std::move(r)); });
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    // This runs for every field of the engine's replies. ":status" is also filed separately by
    // stream, while fields_ keeps the full ordered list, pseudo-headers included.
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
               const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
          const std::string n(reinterpret_cast<const char*>(name), namelen);
          const std::string v(reinterpret_cast<const char*>(value), valuelen);
          // The session was created with `this` as its user data, so the captureless callbacks
          // reach the pair through it; the object must stay at one address while client_ exists.
          auto& pair = *static_cast<Http2Pair*>(self);
          if (n == ":status") pair.statuses_[frame->hd.stream_id] = v;
          pair.fields_[frame->hd.stream_id].emplace_back(n, v);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* self) {
          // DATA chunks are appended per stream, so a reply split across many frames is compared
          // as a whole.
          static_cast<Http2Pair*>(self)->bodies_[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
      // Only GOAWAY and RST_STREAM are recorded, with resets kept in arrival order and repeats
      // kept, so the test can spot a stream reset twice.
      if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Http2Pair*>(self)->goaway_ = true;
      if (frame->hd.type == NGHTTP2_RST_STREAM) static_cast<Http2Pair*>(self)->resets_.push_back(frame->hd.stream_id);
      return 0;
    });
    nghttp2_session_client_new(&client_, cb, this);
    // The session keeps its own copy of the callbacks, so the set can be freed right away.
    nghttp2_session_callbacks_del(cb);
    // The client's SETTINGS frame is queued here; nghttp2 puts the client connection preface in
    // front of it at the first send.
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Pair() { nghttp2_session_del(client_); }

  // Bytes from the engine, to the client only.
  void deliver_to_client(const std::string& bytes) {
    nghttp2_session_mem_recv(client_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // Returns the stream id that nghttp2_submit_request assigns (1, 3, 5, …), which the tests later
  // use to match replies.
  std::int32_t request(const std::string& method, const std::string& path, const std::string* body = nullptr) {
    // These are statics because header_field stores only pointers into them.
    static const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", scheme = "https", authority = "pc";
    std::vector<nghttp2_nv> nva = {header_field(m, method), header_field(p, path), header_field(s, scheme),
                                   header_field(a, authority)};
    nghttp2_data_provider provider{};
    // The provider reads from the caller's string and erases what it sends, so `body` is emptied
    // as it goes out. This is why it is a mutable local, and why tests compare against a literal
    // afterwards.
    provider.source.ptr = const_cast<std::string*>(body);
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* text = static_cast<std::string*>(source->ptr);
      // Copies the smaller of what nghttp2 will take and what remains: with 20 bytes left and room
      // for 16384, it copies 20 and marks the end.
      const std::size_t n = std::min(length, text->size());
      std::memcpy(buf, text->data(), n);
      text->erase(0, n);
      // EOF is set once the string empties, so the last DATA frame carries END_STREAM.
      if (text->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // With no body, there is no provider, and the HEADERS frame itself ends the stream.
    return nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
  }

  // What the client has to send, to the engine (one direction, once).
  void send_to_server() {
    const std::uint8_t* chunk = nullptr;
    std::string to_server;
    // mem_send hands back successive chunks until it returns 0 (nothing left) or a negative error.
    // All chunks go to the engine in a single receive, and any engine output stays queued.
    for (ssize_t n; (n = nghttp2_session_mem_send(client_, &chunk)) > 0;) to_server.append(reinterpret_cast<const char*>(chunk), n);
    engine_->receive(reinterpret_cast<const unsigned char*>(to_server.data()), to_server.size());
  }

  // Moves bytes both ways until neither side has anything to say.
  void pump() {
    // The rounds are capped at 100, so two sides that keep answering each other cannot hang a
    // test. Each round moves the client's bytes first, then the engine's.
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      const std::uint8_t* chunk = nullptr;
      std::string to_server;
      for (ssize_t n; (n = nghttp2_session_mem_send(client_, &chunk)) > 0;) to_server.append(reinterpret_cast<const char*>(chunk), n);
      if (!to_server.empty()) {
        moved = true;
        engine_->receive(reinterpret_cast<const unsigned char*>(to_server.data()), to_server.size());
      }
      std::string to_client;
      // Up to 1 << 20 bytes (1 MiB) of engine output are appended per round, and anything more
      // waits for the next round.
      engine_->collect_output(to_client, 1 << 20);
      if (!to_client.empty()) {
        moved = true;
        nghttp2_session_mem_recv(client_, reinterpret_cast<const std::uint8_t*>(to_client.data()), to_client.size());
      }
      // The exchange ends at the first round in which neither side produced a byte.
      if (!moved) return;
    }
  }

  std::unique_ptr<Http2Engine> engine_;
  // Requests in the order the engine dispatched them, each with its stream id.
  std::vector<std::pair<std::int32_t, api::Request>> dispatched_;
  std::map<std::int32_t, std::string> statuses_;
  std::map<std::int32_t, api::Headers> fields_;  // of the replies, in order
  std::map<std::int32_t, std::string> bodies_;
  std::vector<std::int32_t> resets_;
  bool goaway_ = false;

 private:
  // Owned by the pair and freed in the destructor; only the member functions above drive it.
  nghttp2_session* client_ = nullptr;
};

TEST(Http2Engine, DispatchesEachStreamAndSendsItsReply) {
  Http2Pair pair;
  std::string body = "{\"type\":\"lock\"}";
  const auto a = pair.request("GET", "/v1/health");
  // `body` is emptied as it is sent, so the check below compares against the literal.
  const auto b = pair.request("POST", "/v1/command", &body);
  pair.pump();
  // Both requests have to be dispatched before any reply exists, so dispatch does not wait for
  // earlier streams to be answered.
  ASSERT_EQ(pair.dispatched_.size(), 2u);
  EXPECT_EQ(pair.dispatched_[1].second.body, "{\"type\":\"lock\"}");
  // The peer given to Http2Engine::create is copied into every request.
  EXPECT_EQ(pair.dispatched_[1].second.peer, (api::PeerAddress{"127.0.0.1", 5000}));
  // Replies in any order, each on its own stream.
  pair.engine_->submit_response(b, api::Response{422, {{"content-type", "text/plain"}}, "no"});
  pair.engine_->submit_response(a, api::Response{200, {}, "ok"});
  pair.pump();
  EXPECT_EQ(pair.statuses_[a], "200");
  EXPECT_EQ(pair.statuses_[b], "422");
  // Once both replies are fully sent, no stream remains open.
  EXPECT_EQ(pair.engine_->open_streams(), 0u);
}

// Giving back the frame buffer while idle (and trying to while a reply is still to be sent, when
// it must keep it) leaves every reply whole: replies that fill the buffer several times over.
TEST(Http2Engine, RepliesStayWholeAcrossIdleReleasesOfTheFrameBuffer) {
  Http2Pair pair;
  std::string big(40000, 'x');
  // Cycling letters make a lost, repeated or reordered piece change the content, not just the
  // length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto id = pair.request("GET", "/v1/health");
    pair.pump();
    pair.engine_->submit_response(id, api::Response{200, {}, big});
    pair.engine_->release_idle_memory();  // output pending: kept
    pair.pump();
    EXPECT_EQ(pair.statuses_[id], "200");
    EXPECT_EQ(pair.bodies_[id], big);
    EXPECT_EQ(pair.engine_->open_streams(), 0u);
    // Released with nothing pending, so the next round starts with the buffer given back.
    pair.engine_->release_idle_memory();
  }
}

// A reply's head on either version: the router's fields in their order, less those that frame the
// message, then the length of the body (also on HEAD, which leaves the body out), then the date.
TEST(ResponseHead, TheRouterFieldsThenTheLengthAndTheDateOnBothVersions) {
  // The router's fields include content-length 99, connection, keep-alive, date and
  // transfer-encoding; the expected heads drop every one of them and write their own.
  const api::Response reply{200,
                            {{"content-type", "application/json"},
                             {"content-length", "99"},
                             {"connection", "keep-alive"},
                             {"keep-alive", "timeout=5"},
                             {"x-b", "2"},
                             {"date", "yesterday"},
                             {"transfer-encoding", "chunked"}},
                            "{}"};
  // The date value changes with time, so it is masked before the comparison; the lambda expects a
  // "date: " line to be present.
  const auto without_date = [](const std::string& out) {
    const std::size_t date = out.find("date: ");
    const std::size_t end = out.find("\r\n", date);
    return out.substr(0, date) + "date: ..." + out.substr(end);
  };
  std::string closing;
  // With these flags (false, true), the expected output carries the body and a "connection: close"
  // line.
  write_http1_response(closing, reply, false, true);
  // content-length is worked out from the real body "{}" as 2, not taken from the router's 99.
  EXPECT_EQ(without_date(closing),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-b: 2\r\ncontent-length: 2\r\n"
            "connection: close\r\ndate: ...\r\n\r\n{}");
  std::string head;
  // With true, false the expected head has no body and no connection field, though content-length
  // still reads 2.
  write_http1_response(head, reply, true, false);
  EXPECT_EQ(without_date(head),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-b: 2\r\ncontent-length: 2\r\n"
            "date: ...\r\n\r\n");

  // Over HTTP/2, no connection field appears at all, and HEAD keeps content-length but sends no
  // DATA.
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Http2Pair pair;
    const auto id = pair.request(method, "/");
    pair.pump();
    pair.engine_->submit_response(id, reply);
    pair.pump();
    api::Headers fields = pair.fields_[id];
    // The five fields expected are :status, content-type, x-b, content-length and date, in that
    // order.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields.back().first, "date");
    fields.pop_back();
    EXPECT_EQ(fields, (api::Headers{{":status", "200"}, {"content-type", "application/json"}, {"x-b", "2"},
                                    {"content-length", "2"}}));
    EXPECT_EQ(pair.bodies_[id], method == "HEAD" ? "" : "{}");
  }
}

TEST(Http2Engine, ABodyOverTheLimitIsDispatchedAtOnceAndTheStreamResetAfterTheReply) {
  Http2Pair pair;
  // 200 × 1024 = 204800 bytes, more than the client may send before the engine grants more window.
  std::string body(200 * 1024, 'a');  // more than the first flow-control window
  const auto id = pair.request("POST", "/v1/command", &body);
  // This goes one way only, so the engine receives just the part the window allowed; dispatching
  // now shows it does not wait for END_STREAM once the limit is passed.
  pair.send_to_server();
  ASSERT_EQ(pair.dispatched_.size(), 1u);
  EXPECT_TRUE(pair.dispatched_[0].second.body_over_limit);
  // The request still holds no more than the limit, even though more bytes arrived.
  EXPECT_LE(pair.dispatched_[0].second.body.size(), api::request_body_limit);
  pair.engine_->submit_response(id, api::Response{413, {}, "too big"});
  pair.pump();
  EXPECT_EQ(pair.statuses_[id], "413");
  // After the 413 reply, the stream whose body was never read completely is reset exactly once.
  EXPECT_EQ(pair.resets_, std::vector<std::int32_t>{id});
}

TEST(Http2Engine, GracefulStopSendsGoawayAndFinishesOnceStreamsAreDone) {
  Http2Pair pair;
  const auto id = pair.request("GET", "/v1/health");
  pair.pump();
  // The GOAWAY goes out at the next pump, while the open stream is still owed a reply.
  pair.engine_->start_graceful_stop();
  pair.pump();
  EXPECT_TRUE(pair.goaway_);
  EXPECT_FALSE(pair.engine_->finished());  // the open stream is still answered
  pair.engine_->submit_response(id, api::Response{200, {}, "ok"});
  pair.pump();
  EXPECT_EQ(pair.statuses_[id], "200");
  // Only after the last open stream is answered does the engine report that it is finished.
  EXPECT_TRUE(pair.engine_->finished());
}

// A HEADERS frame of a GET request (or of trailers), its block encoded without the dynamic
// table so that frames can be sent in any order.
enum class Block { Request, Trailers };
// By default it builds a HEADERS frame with END_STREAM and END_HEADERS for a GET. Other flags make
// a frame that leaves the stream or the header block open.
std::string headers_frame(std::int32_t stream_id, std::uint8_t flags = NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS,
                          Block kind = Block::Request) {
  // Statics, because header_field keeps pointers into them.
  static const std::vector<std::pair<std::string, std::string>> request = {
      {":method", "GET"}, {":path", "/v1/health"}, {":scheme", "https"}, {":authority", "pc"}};
  static const std::vector<std::pair<std::string, std::string>> trailers = {{"x-trailer", "1"}};
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : kind == Block::Request ? request : trailers) {
    nva.push_back(header_field(name, value));
    // NO_INDEX together with a table size of 0 below keeps every field out of the dynamic table,
    // so each frame decodes on its own in any order.
    nva.back().flags = NGHTTP2_NV_FLAG_NO_INDEX;
  }
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 0);
  // The buffer is sized to the deflater's upper bound, then cut down to the length actually
  // written.
  std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(), nva.data(),
                                       nva.size());
  nghttp2_hd_deflate_del(deflater);
  block.resize(static_cast<std::size_t>(n));
  // The standard 9-byte frame header: a 24-bit big-endian length, the type, the flags, then a
  // 31-bit big-endian stream id. A 20-byte block starts 0, 0, 20.
  std::string frame = {static_cast<char>(block.size() >> 16), static_cast<char>(block.size() >> 8),
                       static_cast<char>(block.size()), NGHTTP2_HEADERS, static_cast<char>(flags),
                       static_cast<char>(stream_id >> 24), static_cast<char>(stream_id >> 16),
                       static_cast<char>(stream_id >> 8), static_cast<char>(stream_id)};
  return frame + block;
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t stream;
  std::string payload;
  // The 32-bit number at `at` of the payload (a GOAWAY's last stream and code, an RST_STREAM's code).
  std::uint32_t number(std::size_t at) const {
    std::uint32_t n = 0;
    // Reads big-endian and stops at the end of the payload; for example, bytes 00 00 00 08 at `at`
    // give 8.
    for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) n = (n << 8) | static_cast<unsigned char>(payload[i]);
    return n;
  }
};

// The complete frames in `out`.
std::vector<Frame> frames_of(std::string_view out) {
  std::vector<Frame> frames;
  // A frame whose header or payload is cut off at the end of `out` is left out.
  while (out.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(out[i])); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (out.size() < 9 + length) break;
    // The top bit of the stream field is reserved, so it is masked off before conversion.
    const auto stream = static_cast<std::int32_t>(((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffffu);
    frames.push_back({static_cast<std::uint8_t>(out[3]), static_cast<std::uint8_t>(out[4]), stream,
                      std::string(out.substr(9, length))});
    out.remove_prefix(9 + length);
  }
  return frames;
}

std::vector<Frame> frames_of_type(std::string_view out, std::uint8_t type) {
  std::vector<Frame> of_type;
  for (auto& f : frames_of(out))
    if (f.type == type) of_type.push_back(std::move(f));
  return of_type;
}

// The error codes of the GOAWAY frames in `out`.
std::vector<std::uint32_t> goaway_codes(std::string_view out) {
  std::vector<std::uint32_t> codes;
  for (const Frame& f : frames_of_type(out, NGHTTP2_GOAWAY))
    if (f.payload.size() >= 8) codes.push_back(f.number(4));
  return codes;
}

TEST(Http2Engine, AStreamOpenedBelowOneAlreadyOpenedEndsTheConnection) {
  // The client magic followed by a fixed frame header, enough for the engine to accept the
  // connection before any HEADERS.
  const std::string preface = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + std::string("\0\0\0\4\0\0\0\0\0", 9);
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // each fed on its own, the replies sent in between
    std::size_t answered;
    std::vector<std::uint32_t> goaway;
  };
  // "answered" is how many streams get dispatched, and "goaway" is the list of GOAWAY codes
  // expected. For example, 5 then 3 opens 5, then refuses 3 with PROTOCOL_ERROR because 3 is below
  // a stream already opened. Trailers on stream 1 are accepted because 1 is still open.
  const std::vector<Case> cases = {
      {"ids in order, some skipped", {headers_frame(1), headers_frame(5), headers_frame(7)}, 3, {}},
      {"a skipped id used later", {headers_frame(5), headers_frame(3)}, 1, {NGHTTP2_PROTOCOL_ERROR}},
      {"the id of a finished stream again", {headers_frame(1), headers_frame(3), headers_frame(1)}, 2,
       {NGHTTP2_PROTOCOL_ERROR}},
      {"trailers of a stream still open",
       {headers_frame(1, NGHTTP2_FLAG_END_HEADERS), headers_frame(3),
        headers_frame(1, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, Block::Trailers)},
       2,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> dispatched;
    auto engine = Http2Engine::create({"127.0.0.1", 1}, api::request_body_limit,
                                      [&](std::int32_t id, api::Request) { dispatched.push_back(id); });
    std::string out;
    // `ok` is combined with &&, so once a receive reports failure, later frames are no longer fed.
    bool ok = engine->receive(reinterpret_cast<const unsigned char*>(preface.data()), preface.size());
    std::size_t replied = 0;
    for (const auto& frame : c.frames) {
      ok = ok && engine->receive(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
      // `replied` advances past each stream already answered, so every dispatched stream is
      // answered exactly once, before the next frame. This makes stream 1 finished before its id
      // comes again in the third case.
      for (; replied < dispatched.size(); ++replied) engine->submit_response(dispatched[replied], api::Response{200, {}, "ok"});
      // Output builds up across all frames, so goaway_codes sees everything the engine wrote.
      engine->collect_output(out, 1 << 20);
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(dispatched.size(), c.answered);
    EXPECT_EQ(goaway_codes(out), c.goaway);
    // The engine should be finished exactly in the cases that end with a GOAWAY carrying an error.
    EXPECT_EQ(engine->finished(), !c.goaway.empty());
  }
}

TEST(Http2Engine, MangledFramesNeverBreakIt) {
  // A real client's opening (preface, settings, three requests) as the seed, then bit flips,
  // cuts and insertions after the preface.
  std::string seed;
  {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session* client = nullptr;
    // A client with no callbacks, used only to produce real bytes for the seed.
    nghttp2_session_client_new(&client, cb, nullptr);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
    const std::string names[] = {":method", ":path", ":scheme", ":authority"};
    const std::string values[] = {"GET", "/v1/health", "https", "pc"};
    nghttp2_nv nva[] = {header_field(names[0], values[0]), header_field(names[1], values[1]),
                        header_field(names[2], values[2]), header_field(names[3], values[3])};
    // The same field array is submitted three times, giving streams 1, 3 and 5.
    for (int i = 0; i < 3; ++i) nghttp2_submit_request(client, nullptr, nva, 4, nullptr, nullptr);
    const std::uint8_t* chunk = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(client, &chunk)) > 0;) seed.append(reinterpret_cast<const char*>(chunk), n);
    nghttp2_session_del(client);
  }
  // The fixed seed 11 makes the 5000 inputs repeat from run to run.
  std::mt19937 random(11);
  std::size_t dispatched = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string input = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // Edits land only after the 24-byte client magic, so the engine always gets past the preface
      // check and the damage reaches the frames.
      const std::size_t at = NGHTTP2_CLIENT_MAGIC_LEN + random() % (input.size() - NGHTTP2_CLIENT_MAGIC_LEN);
      switch (random() % 3) {
        case 0: input[at] = static_cast<char>(random() % 256); break;
        // Up to 4 bytes are erased or inserted at once; erase stops at the end of the string.
        case 1: input.erase(at, 1 + random() % 4); break;
        default: input.insert(at, 1 + random() % 4, static_cast<char>(random() % 256)); break;
      }
    }
    std::vector<std::int32_t> streams;
    auto engine = Http2Engine::create({"::1", 1}, api::request_body_limit,
                                      [&](std::int32_t id, api::Request) { streams.push_back(id); });
    // The result is ignored; a rejected input is acceptable as long as the steps below still run.
    engine->receive(reinterpret_cast<const unsigned char*>(input.data()), input.size());
    dispatched += streams.size();
    // Replying to every dispatched stream and then stopping also drives the reply and shutdown
    // paths on a damaged session.
    for (auto id : streams) engine->submit_response(id, api::Response{200, {}, "ok"});
    std::string out;
    engine->collect_output(out, 1 << 20);
    engine->start_graceful_stop();
    engine->collect_output(out, 1 << 20);
  }
  EXPECT_GT(dispatched, 0u);  // many mangled inputs still carry requests that get through
}

// A stream's request has the HTTP/1.1 limits: its header block within the head limit of its
// first frame, then the rest within the body limit. One that runs out is reset, and no other.
TEST(Http2Engine, AStreamWhoseRequestRunsOutOfItsLimitsIsResetAndNoOther) {
  const std::string preface = std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + std::string("\0\0\0\4\0\0\0\0\0", 9);
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::optional<seconds> limit;  // none: the request is whole
  };
  // Flags 0 leave the header block open, so the 10 s head limit applies. END_HEADERS alone leaves
  // the body open, so the 20 s limit applies. Both flags make the request whole, with no deadline.
  const Case cases[] = {
      {"a header block that never ends", 0, seconds(10)},
      {"a body that never ends", NGHTTP2_FLAG_END_HEADERS, seconds(20)},
      {"a whole request", NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine and the test share this clock, so time moves only when the test advances it.
    auto clock = std::make_shared<support::ManualClock>();
    const support::Instant start = clock->now();
    std::vector<std::int32_t> dispatched;
    auto engine = Http2Engine::create({"127.0.0.1", 1}, api::request_body_limit,
                                      [&](std::int32_t id, api::Request) { dispatched.push_back(id); },
                                      Http2RequestLimits{seconds(10), seconds(20), clock});
    const std::string input = preface + headers_frame(1, c.flags);
    ASSERT_TRUE(engine->receive(reinterpret_cast<const unsigned char*>(input.data()), input.size()));
    std::string out;
    engine->collect_output(out, 1 << 20);
    const auto deadline = engine->request_deadline();
    EXPECT_EQ(deadline, c.limit ? std::optional(start + *c.limit) : std::nullopt);

    // Moves to 1 ms short of the deadline, for example 10 s − 1 ms; a whole request advances
    // 59.999 s and is still never reset.
    clock->advance(c.limit.value_or(seconds(60)) - std::chrono::milliseconds(1));
    EXPECT_EQ(engine->reset_overdue_requests(), 0u);
    clock->advance(std::chrono::milliseconds(1));
    // At exactly the deadline, the unfinished stream is reset; a whole request gets no reset.
    EXPECT_EQ(engine->reset_overdue_requests(), c.limit ? 1u : 0u);
    EXPECT_EQ(engine->reset_overdue_requests(), 0u);  // once
    // Once the stream is reset, it leaves no deadline behind.
    EXPECT_EQ(engine->request_deadline(), std::nullopt);
    // A stream reset as late is nothing the connection was busy with.
    EXPECT_EQ(engine->requests_arrived(), c.limit ? 0u : 1u);
    // A whole request is dispatched and still awaits its reply; a reset one is counted nowhere.
    EXPECT_EQ(engine->streams_answering(), c.limit ? 0u : 1u);
    out.clear();
    engine->collect_output(out, 1 << 20);
    const auto resets = frames_of_type(out, NGHTTP2_RST_STREAM);
    ASSERT_EQ(resets.size(), c.limit ? 1u : 0u);
    if (c.limit) {
      EXPECT_EQ(resets[0].stream, 1);
      // The reset carries CANCEL as its error code.
      EXPECT_EQ(resets[0].number(0), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      // A request that ran out of time was never handed to the dispatch callback.
      EXPECT_TRUE(dispatched.empty());
    }
  }
}

// A PING acknowledgement carrying the data of the stop announcement's PING.
const std::string announcement_ack = std::string("\0\0\x08\x06\x01\0\0\0\0", 9) + "nudgelet";

// Announcing the end: a GOAWAY that still accepts every stream, then a PING. A stream the peer
// opens before the PING comes back is served, and the GOAWAY that follows names it. Only an
// acknowledgement that comes once the PING is out counts: not one the peer sent before.
TEST(Http2Engine, AStopAnnouncementAcceptsStreamsUntilItsPingComesBack) {
  Http2Pair pair;
  const auto first = pair.request("GET", "/v1/health");
  pair.pump();
  pair.engine_->submit_response(first, api::Response{200, {}, "ok"});
  pair.pump();
  // The first exchange is complete before the announcement, so the engine has no open stream.
  ASSERT_EQ(pair.engine_->open_streams(), 0u);
  EXPECT_EQ(pair.engine_->requests_arrived(), 1u);
  const auto receive = [&pair](const std::string& bytes) {
    return pair.engine_->receive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  ASSERT_TRUE(receive(announcement_ack));  // unasked, before the announcement

  pair.engine_->announce_stop();
  ASSERT_TRUE(receive(announcement_ack));  // before its PING is out
  std::string announcement;
  pair.engine_->collect_output(announcement, 1 << 20);
  // Neither acknowledgement received so far counts, because both arrived before the PING was sent.
  EXPECT_FALSE(pair.engine_->stop_announcement_acknowledged());
  const auto frames = frames_of(announcement);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, NGHTTP2_GOAWAY);
  // The last stream id is 2^31 − 1, the largest possible, so no stream the peer opens is refused;
  // the code is NO_ERROR.
  EXPECT_EQ(frames[0].number(0), 0x7fffffffu);
  EXPECT_EQ(frames[0].number(4), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(frames[1].type, NGHTTP2_PING);  // behind the notice
  // The PING's 8 bytes match the data of announcement_ack, which is how the reply is recognised.
  EXPECT_EQ(frames[1].payload, "nudgelet");
  EXPECT_FALSE(pair.engine_->finished());  // with no stream open, it still reads

  // In flight while the announcement travels.
  const auto late = pair.request("GET", "/v1/health");
  pair.send_to_server();
  // It is dispatched even though the GOAWAY is already out, because that GOAWAY accepted every
  // stream.
  EXPECT_EQ(pair.dispatched_.size(), 2u);
  EXPECT_FALSE(pair.engine_->stop_announcement_acknowledged());
  // The client now sees the GOAWAY and the PING, and the pump carries its automatic
  // acknowledgement back to the engine.
  pair.deliver_to_client(announcement);
  pair.pump();  // the client's PING acknowledgement
  EXPECT_TRUE(pair.engine_->stop_announcement_acknowledged());

  // With the acknowledgement in, the final GOAWAY can name the last stream the engine actually
  // accepted.
  pair.engine_->start_graceful_stop();
  std::string out;
  pair.engine_->collect_output(out, 1 << 20);
  const auto last = frames_of_type(out, NGHTTP2_GOAWAY);
  ASSERT_EQ(last.size(), 1u);
  // The last stream id equals `late`, so the stream that arrived during the announcement is kept
  // and served.
  EXPECT_EQ(static_cast<std::int32_t>(last[0].number(0)), late);
  pair.deliver_to_client(out);
  pair.engine_->submit_response(late, api::Response{200, {}, "late"});
  pair.pump();
  EXPECT_EQ(pair.bodies_[late], "late");
  // Once the late stream's reply is delivered, nothing is open and the engine reports that it is
  // finished.
  EXPECT_TRUE(pair.engine_->finished());
}

}  // namespace
}  // namespace nudgelet::service
