#!/usr/bin/env python3
"""Hostile clients against a real server run on loopback: token guessing, HTTP/1.1 framing
tricks and header floods, HTTP/2 stream-reset, SETTINGS, PING and header-compression floods, and
slow clients on both listeners. Each scenario checks that the lock-out holds exactly, that the
server keeps answering other clients, that its memory stays bounded and that it never crashes.

  abuse_e2e.py SERVER_EXECUTABLE SCENARIO     (lockout | http1 | http2 | http2_timing | slow)

Prints "N passed, N failed" at the end."""

import concurrent.futures
import re
import socket
import ssl
import struct
import sys
import time
import traceback

import h2.events

import e2e_harness as harness
from e2e_harness import (Server, TOKEN, connect, free_port, h2_connect, h2_exchange, healthy, http1_request, read_all,
                         read_until)

harness.SERVER = sys.argv[1]
checks = harness.Checks()
check = checks.check

# Growth of the server's resident memory that a scenario may cause (the floods would need far
# more without their limits).
MEMORY_BOUND_KIB = 64 * 1024
LOCKED = re.compile(rb'^\{"ok":false,"message":"too many failed attempts; try again in (\d+) seconds"\}$')


def server_with_both_listeners(*args):
    # The scenarios stand for many hostile clients, all from 127.0.0.1 here: the cap on connections
    # from one address (tested on its own in flood_e2e.py) is raised so that the other limits show.
    return Server("--connections-per-address", "1000", *args, http_port=free_port())


def listeners(server):
    return ((server.tls_port, True, "https"), (server.http_port, False, "http"))


# --- Token guessing ---------------------------------------------------------------------------

def scenario_lockout():
    server = server_with_both_listeners()
    guesses = 400
    workers = 32

    def guess(i):
        port, tls, _ = listeners(server)[i % 2]
        return http1_request(port, tls, "GET", "/v1/pairing/check", [("x-nudgelet-token", f"wrong-{i}")])

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(guess, range(guesses)))
    statuses = [status for status, _ in results]
    unauthorized = statuses.count(401)
    locked = [body for status, body in results if status == 429]
    print(f"lockout: {guesses} guesses by {workers} workers: {unauthorized} answered 401, {len(locked)} answered 429",
          flush=True)
    check("lockout: every guess answered 401 or 429", set(statuses) <= {401, 429}, str(sorted(set(statuses), key=str)))
    # The 8th failure locks; guesses already past the lock check when it happened still count
    # (at most one per other worker), everything after is refused unread.
    check("lockout: 8 to 8+workers-1 guesses answered 401", 8 <= unauthorized <= 8 + workers - 1, str(unauthorized))
    check("lockout: the rest answered 429", unauthorized + len(locked) == guesses)
    seconds = [int(m.group(1)) for m in (LOCKED.match(body) for body in locked) if m]
    check("lockout: 429 says how many seconds are left", len(seconds) == len(locked) and all(1 <= s <= 60 for s in seconds),
          repr(locked[:1]))

    # The right token from the locked address: refused on both listeners, also when many come at once.
    def right(i, source="127.0.0.1"):
        port, tls, _ = listeners(server)[i % 2]
        return http1_request(port, tls, "GET", "/v1/pairing/check", [("x-nudgelet-token", TOKEN)], source=source)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        late = list(pool.map(right, range(40)))
    check("lockout: no success from the locked address", all(status == 429 for status, _ in late),
          str([s for s, _ in late]))

    # Another address on loopback keeps working, over both listeners.
    for port, tls, label in listeners(server):
        status, body = http1_request(port, tls, "GET", "/v1/pairing/check", [("x-nudgelet-token", TOKEN)],
                                     source="127.0.0.2")
        check(f"lockout: the right token from 127.0.0.2 works over {label}", status == 200, f"{status} {body!r}")
        status, _ = http1_request(port, tls, "GET", "/v1/pairing/check", [("x-nudgelet-token", "wrong")],
                                  source="127.0.0.2")
        check(f"lockout: a wrong token from 127.0.0.2 over {label} is only counted", status == 401, str(status))
    check("lockout: server alive", server.alive())
    code, _ = server.stop()
    check("lockout: clean stop", code == 0, server.log()[-400:])


# --- HTTP/1.1 framing and header floods -------------------------------------------------------

JSON = b"content-type: application/json\r\n"
NEXT = b"GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n"  # what a desynchronised parser would answer too

# (name, bytes): each must get exactly one reply, 400 (or 413/431 as named), and the connection closed.
FRAMING = [
    ("conflicting content-length", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: 2\r\ncontent-length: 40\r\n\r\n{}" + NEXT),
    ("content-length list", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: 2, 40\r\n\r\n{}" + NEXT),
    ("content-length and chunked", 400,
     b"POST /v1/health HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + NEXT),
    ("chunked and content-length", 400,
     b"POST /v1/health HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\ncontent-length: 3\r\n\r\n0\r\n\r\n" + NEXT),
    ("chunked not the last coding", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"transfer-encoding: chunked, identity\r\n\r\n" + NEXT),
    ("unknown transfer coding", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"transfer-encoding: xchunked\r\n\r\n" + NEXT),
    ("chunk size not hex", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"transfer-encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n" + NEXT),
    ("chunk size overflow", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON +
     b"transfer-encoding: chunked\r\n\r\nfffffffffffffffff1\r\n{}\r\n0\r\n\r\n" + NEXT),
    ("chunk without its line end", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"transfer-encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n" + NEXT),
    ("negative content-length", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: -1\r\n\r\n{}" + NEXT),
    ("signed content-length", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: +2\r\n\r\n{}" + NEXT),
    ("content-length beyond 64 bits", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: 99999999999999999999999\r\n\r\n{}" + NEXT),
    ("blank before the colon", 400,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length : 2\r\n\r\n{}" + NEXT),
    ("NUL in a header value", 400, b"GET /v1/health HTTP/1.1\r\nhost: x\r\nx-a: b\x00c\r\n\r\n" + NEXT),
    ("a request hidden in an oversized body", 413,
     b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: 100000\r\n\r\n" + NEXT),
    ("20000 header lines", 431, b"GET /v1/health HTTP/1.1\r\nhost: x\r\n" + b"x-a: b\r\n" * 20000 + b"\r\n" + NEXT),
    ("a 70 kB target", 431, b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\nhost: x\r\n\r\n" + NEXT),
]


def replies_in(data):
    return re.findall(rb"HTTP/1\.1 (\d{3}) ", data)


def scenario_http1():
    server = server_with_both_listeners()
    def framing_case(case):
        (port, tls, label), (name, status, data) = case
        sock = connect(port, tls)
        try:
            sock.sendall(data)
        except OSError:
            pass  # the server may close before it has read everything
        got = replies_in(read_all(sock))
        sock.close()
        return f"http1 {label}: {name}: one {status} reply, then closed", got == [str(status).encode()], str(got)

    cases = [(listener, case) for listener in listeners(server) for case in FRAMING]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        for outcome in pool.map(framing_case, cases):
            check(*outcome)

    # A final chunk whose trailer end comes one byte per read (once fatal to a parser assertion).
    for port, tls, label in listeners(server):
        sock = connect(port, tls)
        for part in (b"POST /v1/command HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + JSON +
                     b"transfer-encoding: chunked\r\n\r\n", b"0\r\n", b"\r", b"\n"):
            sock.sendall(part)
            time.sleep(0.05)
        got = replies_in(read_all(sock))
        sock.close()
        check(f"http1 {label}: a trailer split over reads gets its reply", got == [b"400"], str(got))
    check("http1: alive after split trailers", server.alive(), server.log()[-300:])

    # Header floods from many clients at once: refused, memory bounded, others served.
    before = server.rss_kib()
    line = b"x-flood: " + b"f" * 990 + b"\r\n"

    def flood_once(i):
        port, tls, _ = listeners(server)[i % 2]
        try:
            sock = connect(port, tls)
        except OSError as e:
            return [str(e).encode()]
        try:  # 1 MB of head in 1 kB lines: the server holds at most its limit, then refuses
            sock.sendall(b"GET /v1/health HTTP/1.1\r\nhost: x\r\n")
            for _ in range(1000):
                sock.sendall(line)
            sock.sendall(b"\r\n")
        except OSError:
            pass  # refused and closed before the end
        out = read_all(sock, limit=5)
        sock.close()
        return replies_in(out)

    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        results = list(pool.map(flood_once, range(200)))
    check("http1: 200 concurrent 1 MB header floods refused with 431", all(r == [b"431"] for r in results),
          str([r for r in results if r != [b"431"]][:3]))
    grown = server.rss_kib() - before
    checks.plain_build_limit("http1: memory bounded after the floods", grown < MEMORY_BOUND_KIB, f"grew {grown} KiB")
    print(f"http1: memory bounded after the floods: grew {grown} KiB", flush=True)
    check("http1: both listeners still answer", healthy(server))
    check("http1: server alive", server.alive())
    code, _ = server.stop()
    check("http1: clean stop", code == 0, server.log()[-400:])


# --- HTTP/2 floods ----------------------------------------------------------------------------

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0)


def frames_in(data):
    """The complete frames at the start of `data`, as (type, flags, stream, payload)."""
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        frames.append((data[3], data[4], struct.unpack(">I", data[5:9])[0] & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def h2_raw(port, tls):
    sock = connect(port, tls, ("h2",))
    sock.sendall(PREFACE)
    return sock


def send_until_closed(sock, chunks):
    """Sends the chunks while the server reads; returns whether the server closed (or reset) us."""
    try:
        for chunk in chunks:
            sock.sendall(chunk)
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
        return True
    sock.settimeout(5)
    try:
        while sock.recv(65536):
            pass
        return True
    except socket.timeout:
        return False  # still open, and silent
    except OSError:
        return True  # reset: closed with our frames unread


def request_headers(encoder, path="/v1/health"):
    return encoder.encode([(":method", "GET"), (":path", path), (":scheme", "https"), (":authority", "x")])


def scenario_http2():
    import hpack

    server = server_with_both_listeners()
    before = server.rss_kib()
    for port, tls, label in listeners(server):
        # Rapid reset: streams opened and cancelled at once, thousands of them.
        encoder = hpack.Encoder()
        burst = []
        for n in range(5000):
            sid = 1 + 2 * n
            burst.append(frame(HEADERS, 0x5, sid, request_headers(encoder)) + frame(RST_STREAM, 0, sid, struct.pack(">I", 8)))
        sock = h2_raw(port, tls)
        closed = send_until_closed(sock, [b"".join(burst[i:i + 250]) for i in range(0, len(burst), 250)])
        sock.close()
        check(f"http2 {label}: rapid resets end their connection", closed)
        check(f"http2 {label}: answered after 5000 rapid resets", healthy(server))

        # SETTINGS and PING floods whose acknowledgements the client never reads: the server
        # either drops the connection or stops reading it; it never queues without bound.
        for name, one in (("SETTINGS", frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100))),
                          ("PING", frame(PING, 0, 0, b"12345678"))):
            sock = h2_raw(port, tls)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(3)
            try:
                for _ in range(500):  # up to half a million frames
                    sock.sendall(one * 1000)
            except OSError:
                pass  # dropped, or no longer read
            grown = server.rss_kib() - before
            checks.plain_build_limit(f"http2 {label}: memory bounded during a {name} flood", grown < MEMORY_BOUND_KIB,
                                     f"grew {grown} KiB")
            print(f"http2 {label}: memory bounded during a {name} flood: grew {grown} KiB", flush=True)
            check(f"http2 {label}: answered during a {name} flood", healthy(server))
            sock.close()

        # Header-compression bomb: one big header in the table, referenced thousands of times.
        sock, conn = h2_connect(port, tls)
        sid = conn.get_next_available_stream_id()
        bomb = [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "x")]
        bomb += [("x-bomb", "b" * 4000)] * 2000  # about 8 MB decoded from a few kB on the wire
        try:
            conn.send_headers(sid, bomb, end_stream=True)
            sock.sendall(conn.data_to_send())
            events = h2_exchange(sock, conn, lambda ev: any(
                isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated))
                for e in ev), limit=5)
            status = harness.responses(events).get(sid, {}).get("headers", {}).get(":status")
        except Exception as e:  # the connection may already be gone
            status = f"closed ({e.__class__.__name__})"
        sock.close()
        check(f"http2 {label}: a compression bomb is refused", status != "200", str(status))

        # CONTINUATION flood: a header block that never ends.
        sock = h2_raw(port, tls)
        encoder = hpack.Encoder()
        chunks = [frame(HEADERS, 0x0, 1, request_headers(encoder))]
        junk = hpack.Encoder()
        piece = b"".join(junk.encode([(f"x-c{i}", "c" * 100)]) for i in range(120))
        chunks += [frame(CONTINUATION, 0x0, 1, piece)] * 2000  # about 28 MB, never END_HEADERS
        closed = send_until_closed(sock, chunks)
        sock.close()
        check(f"http2 {label}: a CONTINUATION flood ends its connection", closed)
        check(f"http2 {label}: answered after a CONTINUATION flood", healthy(server))

        # A HEADERS frame that opens a stream at or below one already opened: GOAWAY PROTOCOL_ERROR.
        for name, opened, then in (("a lower id never opened", [3], 1), ("the id of a finished stream", [1, 3], 1)):
            encoder = hpack.Encoder()
            sock = h2_raw(port, tls)
            sock.sendall(b"".join(frame(HEADERS, 0x5, sid, request_headers(encoder)) for sid in opened))
            # The streams are answered and closed before the faulty frame comes.
            received = read_until(sock, lambda data: {sid for kind, flags, sid, _ in frames_in(data)
                                                      if kind == DATA and flags & 0x1} >= set(opened))
            sock.sendall(frame(HEADERS, 0x5, then, request_headers(encoder)))
            frames = frames_in(received + read_all(sock))
            sock.close()
            codes = [struct.unpack(">I", payload[4:8])[0] for kind, _, _, payload in frames if kind == GOAWAY]
            answered = {sid for kind, _, sid, _ in frames if kind == HEADERS}
            check(f"http2 {label}: HEADERS on {name}: GOAWAY PROTOCOL_ERROR", codes == [1] and answered == set(opened),
                  f"GOAWAY codes {codes}, answered {answered}")

        # Trailers of a stream still open, after a higher stream opened, are no such fault.
        sock, conn = h2_connect(port, tls)
        first = conn.get_next_available_stream_id()
        conn.send_headers(first, [(":method", "POST"), (":path", "/v1/command"), (":scheme", "https"), (":authority", "x"),
                                  ("content-type", "application/json")])
        conn.send_data(first, b"[]")
        second = conn.get_next_available_stream_id()
        conn.send_headers(second, [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "x")],
                          end_stream=True)
        conn.send_headers(first, [("x-trailer", "1")], end_stream=True)
        sock.sendall(conn.data_to_send())
        events = h2_exchange(sock, conn, lambda ev: harness.ended(ev, [first, second]))
        got = harness.responses(events)
        sock.close()
        check(f"http2 {label}: trailers after a higher stream opened are served",
              got.get(first, {}).get("headers", {}).get(":status") == "422"
              and got.get(second, {}).get("headers", {}).get(":status") == "200"
              and not any(isinstance(e, h2.events.ConnectionTerminated) for e in events), str(got))

    grown = server.rss_kib() - before
    checks.plain_build_limit("http2: memory bounded after the floods", grown < MEMORY_BOUND_KIB, f"grew {grown} KiB")
    print(f"http2: memory bounded after the floods: grew {grown} KiB", flush=True)
    check("http2: server alive", server.alive())
    code, _ = server.stop()
    check("http2: clean stop", code == 0, server.log()[-400:])


# --- HTTP/2 timing -------------------------------------------------------------------------------

WINDOW_UPDATE = 8
LAST_STREAM_ANY = 0x7FFFFFFF  # a GOAWAY that still accepts every stream: the end announced
CANCEL = 8


class TimedH2:
    """A raw HTTP/2 client over TLS that notes when each frame arrives; it acknowledges the
    server's SETTINGS and PINGs as a phone would, unless told to hold the PINGs back."""

    def __init__(self, port, settings=b"", answer_pings=True):
        import hpack
        self.sock = connect(port, True, ("h2",))
        self.sock.sendall(PREFACE[:-9] + frame(SETTINGS, 0, 0, settings))
        self.encoder = hpack.Encoder()
        self.answer_pings = answer_pings
        self.start = time.monotonic()
        self.frames = []  # (seconds since start, type, flags, stream, payload)
        self.pending = b""
        self.closed_at = None
        self.next_stream = 1

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def request(self, method="GET", end_stream=True):
        sid, self.next_stream = self.next_stream, self.next_stream + 2
        block = self.encoder.encode([(":method", method), (":path", "/v1/health"), (":scheme", "https"),
                                     (":authority", "x")])
        self.send(frame(HEADERS, 0x4 | (0x1 if end_stream else 0), sid, block))
        return sid

    def pump(self, seconds):
        """Reads for `seconds`, or until the server has closed the connection."""
        deadline = time.monotonic() + seconds
        while self.closed_at is None and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except (ConnectionResetError, ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                self.closed_at = time.monotonic() - self.start
                break
            self.pending += chunk
            got = frames_in(self.pending)
            self.pending = self.pending[sum(9 + len(f[3]) for f in got):]
            for kind, flags, sid, payload in got:
                self.frames.append((time.monotonic() - self.start, kind, flags, sid, payload))
                if kind == SETTINGS and not flags & 0x1:
                    self.send(frame(SETTINGS, 0x1, 0))
                if kind == PING and not flags & 0x1 and self.answer_pings:
                    self.send(frame(PING, 0x1, 0, payload))

    def of(self, kind):
        return [f for f in self.frames if f[1] == kind]

    def goaways(self):
        """(seconds, last stream id, error code) of each GOAWAY."""
        return [(at, struct.unpack(">I", p[:4])[0] & 0x7FFFFFFF, struct.unpack(">I", p[4:8])[0])
                for at, _, _, _, p in self.of(GOAWAY)]

    def answered(self):
        return {sid for _, kind, flags, sid, _ in self.frames if kind in (HEADERS, DATA) and flags & 0x1}

    def close(self):
        self.sock.close()


def scenario_http2_timing():
    limit = 1.5  # the read and write limits of this server, in seconds
    slack = 3.0  # what a loaded machine may add to a limit
    server = server_with_both_listeners("--read-ms", str(int(limit * 1000)), "--write-ms", str(int(limit * 1000)))

    # A connection that keeps sending requests is never ended for being idle: one every third of
    # the limit for four limits, each answered within the same read.
    client = TimedH2(server.tls_port)
    sent = []
    while time.monotonic() - client.start < 4 * limit:
        sent.append(client.request())
        client.pump(limit / 3)
    client.pump(0.5)
    check("http2 timing: a busy connection hears no GOAWAY", not client.goaways(), str(client.goaways()))
    check("http2 timing: every request of the busy connection answered", client.answered() >= set(sent),
          f"{len(client.answered() & set(sent))} of {len(sent)}")
    # Silent now: the end is announced once the limit has passed since the last stream closed,
    # then the GOAWAY names the last stream, none left unprocessed, and the connection ends.
    quiet_from = client.frames[-1][0]
    client.pump(limit + 2 * slack)
    goaways = client.goaways()
    check("http2 timing: silence announces the end after the idle limit",
          goaways and goaways[0][1] == LAST_STREAM_ANY and goaways[0][2] == 0
          and limit * 0.8 <= goaways[0][0] - quiet_from <= limit + slack, f"{goaways}, quiet from {quiet_from:.2f}")
    check("http2 timing: then a GOAWAY that names the last stream sent",
          len(goaways) == 2 and goaways[1][1] == sent[-1] and goaways[1][2] == 0, f"{goaways}, last sent {sent[-1]}")
    check("http2 timing: then the connection ends", client.closed_at is not None)
    # The announcement's PING follows its GOAWAY on the wire: its acknowledgement proves that the
    # peer has seen the notice.
    notice = next((i for i, f in enumerate(client.frames) if f[1] == GOAWAY), None)
    ping = next((i for i, f in enumerate(client.frames) if f[1] == PING and not f[2] & 0x1), None)
    check("http2 timing: the announcement's PING comes after its GOAWAY",
          notice is not None and ping is not None and notice < ping, f"GOAWAY at frame {notice}, PING at frame {ping}")
    client.close()

    # A stream opened while the end is being announced (before the PING comes back) is served,
    # and the GOAWAY names it; also when the peer sent an acknowledgement with the announcement's
    # data before the announcement began (only one that answers its PING counts).
    for stale in (False, True):
        label = " after an early acknowledgement" if stale else ""
        client = TimedH2(server.tls_port, answer_pings=False)
        if stale:
            client.send(frame(PING, 0x1, 0, b"nudgelet"))
        first = client.request()
        deadline = time.monotonic() + limit + slack
        while not client.goaways() and client.closed_at is None and time.monotonic() < deadline:
            client.pump(0.1)
        client.send(frame(PING, 0, 0, b"keepaliv"))  # a PING of the client's own meanwhile
        client.pump(0.3)
        late = client.request()
        client.pump(0.3)
        for _, kind, flags, _, payload in client.of(PING):
            if not flags & 0x1:
                client.send(frame(PING, 0x1, 0, payload))
        client.answer_pings = True
        client.pump(2 * slack)
        goaways = client.goaways()
        check(f"http2 timing: a stream opened during the announcement is answered{label}",
              client.answered() >= {first, late}, f"answered {client.answered()}")
        check(f"http2 timing: and named by the GOAWAY{label}", len(goaways) == 2 and goaways[1][1] == late, str(goaways))
        client.close()

    # Streams whose requests never arrive are no activity: reset (CANCEL) one after the other at
    # the request limit, they do not keep the connection open; it ends by the idle rule, counted
    # from the last request that completed.
    client = TimedH2(server.tls_port)
    completed = client.request()
    client.pump(0.2)
    completed_at = max((f[0] for f in client.frames if f[3] == completed), default=0.0)
    stuck = []
    while client.closed_at is None and time.monotonic() - client.start < 4 * limit + slack:
        stuck.append(client.request(end_stream=False))
        client.pump(limit * 0.6)
    goaways = client.goaways()
    resets = {sid for _, _, _, sid, p in client.of(RST_STREAM) if struct.unpack(">I", p)[0] == CANCEL}
    check("http2 timing: streams whose requests never arrive are reset", resets and resets <= set(stuck),
          f"reset {sorted(resets)} of {stuck}")
    check("http2 timing: and do not keep their connection open",
          goaways and goaways[0][1] == LAST_STREAM_ANY and goaways[0][0] - completed_at <= limit + slack
          and client.closed_at is not None, f"{goaways}, completed at {completed_at:.2f}, closed {client.closed_at}")
    client.close()

    # A request whose head is in but whose body never ends is reset at the request limit, and the
    # connection then ends by the idle rule; a body that ends in time is answered.
    client = TimedH2(server.tls_port)
    stuck = client.request("POST", end_stream=False)
    prompt = client.request("POST", end_stream=False)
    client.pump(limit / 2)
    client.send(frame(DATA, 0x1, prompt, b"{}"))
    client.pump(limit + slack)
    resets = [(at, sid, struct.unpack(">I", p)[0]) for at, _, _, sid, p in client.of(RST_STREAM)]
    check("http2 timing: a request that never ends is reset (CANCEL) at the request limit",
          [sid for _, sid, _ in resets] == [stuck] and resets[0][2] == CANCEL and limit * 0.8 <= resets[0][0] <= limit + slack,
          str(resets))
    check("http2 timing: a request that ends in time is answered", prompt in client.answered(), str(client.answered()))
    client.pump(limit + 2 * slack)
    check("http2 timing: the connection then ends by the idle rule",
          len(client.goaways()) == 2 and client.closed_at is not None, f"{client.goaways()}, closed {client.closed_at}")
    client.close()

    # A reply held up by a shut flow-control window: the connection is closed at the write limit,
    # but not while the window opens now and then, however slowly.
    window_shut = struct.pack(">HI", 4, 0)  # SETTINGS_INITIAL_WINDOW_SIZE 0
    stalled = TimedH2(server.tls_port, window_shut)
    trickled = TimedH2(server.tls_port, window_shut)
    stalled_sid, trickled_sid = stalled.request(), trickled.request()
    body = b""
    while time.monotonic() - trickled.start < 3 * limit and trickled.closed_at is None:
        trickled.send(frame(WINDOW_UPDATE, 0, trickled_sid, struct.pack(">I", 4)))
        trickled.pump(limit / 4)
        stalled.pump(0.05)
    stalled.pump(slack)
    check("http2 timing: a reply the peer never lets through closes the connection at the write limit",
          stalled.closed_at is not None and limit * 0.8 <= stalled.closed_at <= limit + slack, str(stalled.closed_at))
    body = b"".join(p for _, kind, _, sid, p in trickled.frames if kind == DATA and sid == trickled_sid)
    check("http2 timing: a reply that trickles through the window keeps its connection",
          trickled.closed_at is None and len(body) > 0, f"closed {trickled.closed_at}, {len(body)} bytes")
    trickled.send(frame(WINDOW_UPDATE, 0, trickled_sid, struct.pack(">I", 65535)))
    trickled.pump(1.0)
    check("http2 timing: and is answered whole", trickled_sid in trickled.answered(), str(trickled.answered()))
    stalled.close()
    trickled.close()

    check("http2 timing: answered after all of it", healthy(server))
    code, _ = server.stop()
    check("http2 timing: clean stop", code == 0, server.log()[-400:])


# --- Slow clients -----------------------------------------------------------------------------

def scenario_slow():
    # A handshake limit short enough to see the silent clients closed, long enough that the
    # handshakes this scenario completes on a loaded machine do not run into it.
    server = server_with_both_listeners("--handshake-ms", "5000")
    baseline = server.socket_fds()
    before = server.rss_kib()
    slow = []
    for port, tls, label in listeners(server):
        for i in range(150):  # a request head that never ends, one byte at a time
            sock = connect(port, tls)
            sock.sendall(b"GET /v1/health HTTP/1.1\r\nhost: x\r\n")
            slow.append(sock)
        for i in range(50):  # a body that trickles in
            sock = connect(port, tls)
            sock.sendall(b"POST /v1/command HTTP/1.1\r\nhost: x\r\n" + JSON + b"content-length: 8000\r\n\r\n{")
            slow.append(sock)
    silent = [socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) for _ in range(100)]  # no ClientHello
    stalled_h2 = []
    for port, tls, label in listeners(server):
        for i in range(25):  # an HTTP/2 preface cut short
            sock = connect(port, tls, ("h2",))
            sock.sendall(b"PRI * HTTP/2.0\r\n")
            stalled_h2.append(sock)

    answered = 0
    for second in range(6):
        for sock in slow:
            try:
                sock.sendall(b"x")
            except OSError:
                pass
        answered += healthy(server)
        time.sleep(1)
    check("slow: both listeners answered throughout, with 500 slow clients connected", answered == 6, str(answered))

    # Clients that never finish their TLS handshake are closed at the deadline.
    closed = 0
    for sock in silent:
        sock.settimeout(15)
        try:
            closed += sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            closed += 1
        sock.close()
    check("slow: silent TLS clients closed at the handshake deadline", closed == len(silent), f"{closed}/{len(silent)}")

    grown = server.rss_kib() - before
    checks.plain_build_limit("slow: memory bounded with the slow clients", grown < MEMORY_BOUND_KIB, f"grew {grown} KiB")
    print(f"slow: memory bounded with the slow clients: grew {grown} KiB", flush=True)
    for sock in slow + stalled_h2:
        sock.close()
    deadline = time.monotonic() + harness.PATIENCE
    while server.socket_fds() > baseline and time.monotonic() < deadline:
        time.sleep(0.1)
    check("slow: every connection released once the clients left", server.socket_fds() <= baseline,
          f"{server.socket_fds()} > {baseline}")
    check("slow: server alive", server.alive())
    code, _ = server.stop()
    check("slow: clean stop", code == 0, server.log()[-400:])


SCENARIOS = {"lockout": scenario_lockout, "http1": scenario_http1, "http2": scenario_http2,
             "http2_timing": scenario_http2_timing, "slow": scenario_slow}

try:
    SCENARIOS[sys.argv[2]]()
except harness.Failure as failure:
    checks.stopped(failure, sys.argv[2])
except Exception as e:  # a crash of the script is a failed check, with where it happened
    traceback.print_exc()
    check(f"{sys.argv[2]} ran to the end", False, repr(e))
sys.exit(checks.finish())
