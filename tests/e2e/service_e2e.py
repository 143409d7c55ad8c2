#!/usr/bin/env python3
"""The network service against real clients on loopback: curl (HTTP/1.1 and HTTP/2), openssl
s_client, raw sockets and the h2 library, and UDP discovery. Drives the e2e server executable
with a throw-away APPDATA for each run; a Windows build of it runs under Wine in the prefix given.

  service_e2e.py SERVER_EXECUTABLE [--wine PREFIX]

Prints "N passed, N failed" at the end."""

import json
import socket
import ssl
import subprocess
import sys
import threading
import time
import traceback

import h2.config
import h2.connection
import h2.events
import h2.exceptions

import e2e_harness as harness
from e2e_harness import (PATIENCE, TOKEN, Server, bindable, connect, ended, free_port, h2_connect, h2_exchange,
                         raw_http1, read_until, responses)

harness.SERVER = sys.argv[1]
checks = harness.Checks()
check = checks.check


def curl(*args):
    result = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def curl_status(*args):
    code, out, err = curl("-o", "/dev/null", "-w", "%{http_code} %{http_version}", *args)
    return out.decode()


# ---------------------------------------------------------------------------------------------

def test_clients_and_protocols():
    http_port = free_port()
    server = Server(http_port=http_port)
    https = f"https://localhost:{server.tls_port}"
    plain = f"http://127.0.0.1:{http_port}"
    for pin_args in (["--cacert", server.cert_path], ["-k", "--pinnedpubkey", server.pin]):
        check("https http/1.1 " + pin_args[0], curl_status("--http1.1", *pin_args, https + "/v1/health") == "200 1.1")
        check("https http/2 " + pin_args[0], curl_status("--http2", *pin_args, https + "/v1/health") == "200 2")
    code, body, err = curl("--cacert", server.cert_path, https + "/v1/health")
    health = json.loads(body)
    check("health reply over HTTPS", health["ok"] and health["data"]["device_name"] == "E2E PC", body)
    check("plain http/1.1", curl_status("--http1.1", plain + "/") == "200 1.1")
    check("plain prior-knowledge http/2", curl_status("--http2-prior-knowledge", plain + "/") == "200 2")
    check("plain --http2 (upgrade ignored) is answered", curl_status("--http2", plain + "/").startswith("200"))
    check("wrong pin refused", curl_status("-k", "--pinnedpubkey", "sha256//" + "A" * 43 + "=", https + "/").startswith("000"))

    s = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.tls_port}", "-alpn", "h2,http/1.1"],
                       input=b"", capture_output=True, timeout=20).stdout.decode()
    check("s_client negotiates TLS 1.3", "TLSv1.3" in s, s[-400:])
    check("s_client gets ALPN h2", "ALPN protocol: h2" in s, s[-400:])
    s12 = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.tls_port}", "-tls1_2", "-alpn", "http/1.1"],
                         input=b"", capture_output=True, timeout=20).stdout.decode()
    check("TLS 1.2 accepted", "Protocol  : TLSv1.2" in s12 and "ALPN protocol: http/1.1" in s12, s12[-400:])
    s11 = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.tls_port}", "-tls1_1"],
                         input=b"", capture_output=True, timeout=20)
    check("TLS 1.1 refused", s11.returncode != 0 and "Cipher is (NONE)" in s11.stdout.decode() + s11.stderr.decode())
    s_alpn = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.tls_port}", "-alpn", "spdy/3"],
                            input=b"", capture_output=True, timeout=20)
    check("no common ALPN protocol refused", s_alpn.returncode != 0)

    # Rejections: the router's own replies, the same bytes over both listeners and both versions.
    big = "a" * 8193
    cases = [
        ("415", ["-X", "POST", "-H", "content-type: text/plain", "-d", "{}"], "/v1/command", 415,
         b"Expected request with `Content-Type: application/json`"),
        ("413", ["-X", "POST", "-H", "content-type: application/json", "--data-binary", big], "/v1/command", 413,
         b"Failed to buffer the request body: length limit exceeded"),
        ("404", [], "/v1/health/", 404, b""),
        ("405", ["-X", "POST"], "/v1/health", 405, b""),
    ]
    for name, args, path, status, body in cases:
        for label, base, version in (("https h1", https, "--http1.1"), ("https h2", https, "--http2"),
                                     ("plain h1", plain, "--http1.1"), ("plain h2", plain, "--http2-prior-knowledge")):
            code, out, err = curl("--cacert", server.cert_path, version, "-i", *args, base + path)
            head, _, got_body = out.partition(b"\r\n\r\n")
            first = head.split(b"\r\n")[0].decode()
            check(f"{name} over {label}", first.split(" ")[1] == str(status) and got_body == body, repr(out[:300]))
            if name == "405":
                check(f"405 allow header over {label}", b"\r\nallow: GET,HEAD" in head, repr(head))

    # The failure table is one for both listeners.
    for _ in range(8):
        curl("-o", "/dev/null", "-H", "x-nudgelet-token: wrong", plain + "/v1/pairing/check")
    code, out, err = curl("--cacert", server.cert_path, "-H", f"x-nudgelet-token: {TOKEN}", https + "/v1/pairing/check")
    check("lock-out earned over HTTP applies over HTTPS", b"too many failed attempts" in out, out)
    code, out, err = curl("--cacert", server.cert_path, "-w", " %{http_code}", "-H", f"x-nudgelet-token: {TOKEN}", https + "/v1/pairing/check")
    check("lock-out status 429", out.endswith(b" 429"), out)

    code, took = server.stop()
    check("idle stop ends the run", code == 0 and "server run ended: ok" in server.log(),
          f"status {code}: {server.log()[-500:]!r}")
    check("ports free after the stop", bindable(server.tls_port) and bindable(http_port))


def test_http2_abuse_and_robustness():
    http_port = free_port()
    server = Server(http_port=http_port)
    baseline = server.socket_fds()  # None under Wine: the leak check is skipped
    for tls, port in ((True, server.tls_port), (False, http_port)):
        label = "tls" if tls else "plain"
        # Many concurrent streams, each answered.
        sock, conn = h2_connect(port, tls)
        ids = []
        for i in range(40):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":path", "/v1/health"), (":scheme", "https" if tls else "http"),
                                    (":authority", "localhost")], end_stream=True)
            ids.append(sid)
        sock.sendall(conn.data_to_send())
        events = h2_exchange(sock, conn, lambda ev: ended(ev, ids))
        got = responses(events)
        check(f"{label}: 40 streams answered", all(got.get(i, {}).get("headers", {}).get(":status") == "200" for i in ids))

        # A body over the limit: 413 and the stream is reset after the reply.
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", "/v1/command"), (":scheme", "https"),
                                (":authority", "x"), ("content-type", "application/json")])
        conn.send_data(sid, b"a" * 9000)
        sock.sendall(conn.data_to_send())
        events = h2_exchange(sock, conn, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == sid for e in ev)
                             or ended(ev, [sid]))
        got = responses(events).get(sid, {})
        check(f"{label}: h2 body over the limit gives 413", got.get("headers", {}).get(":status") == "413"
              and got.get("body") == b"Failed to buffer the request body: length limit exceeded", str(got))

        # A stream reset by the client right after its request does not disturb the connection.
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "x")], end_stream=True)
        conn.reset_stream(sid)
        sid2 = conn.get_next_available_stream_id()
        conn.send_headers(sid2, [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "x")], end_stream=True)
        sock.sendall(conn.data_to_send())
        events = h2_exchange(sock, conn, lambda ev: ended(ev, [sid2]))
        check(f"{label}: serving goes on after a client reset", responses(events).get(sid2, {}).get("headers", {}).get(":status") == "200")
        sock.close()

        # Oversized request headers: refused, the server keeps serving.
        sock, conn = h2_connect(port, tls)
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "x"),
                                ("x-big", "b" * 100_000)], end_stream=True)
        sock.sendall(conn.data_to_send())
        events = h2_exchange(sock, conn, lambda ev: ended(ev, [sid]) or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev))
        status = responses(events).get(sid, {}).get("headers", {}).get(":status")
        check(f"{label}: oversized h2 headers refused", status in (None, "431"), str(status))
        sock.close()

        # Garbage after the preface: the connection ends, others are still served.
        raw = connect(port, tls, ("h2",))
        raw.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64)
        try:
            while raw.recv(4096):
                pass
            closed = True
        except (socket.timeout, OSError):
            closed = False
        check(f"{label}: garbage frames end the connection", closed)
        raw.close()

        # Half-open and abrupt clients: partial heads, partial prefaces, silent TLS.
        for partial in (b"GET / HT", b"PRI * HTTP/2.0\r\n", b"POST / HTTP/1.1\r\ncontent-length: 50\r\n\r\nabc", b""):
            c = connect(port, False)
            c.sendall(partial)
            c.close()
        check(f"{label}: served after abrupt clients",
              curl_status("-k", "--http2" if tls else "--http2-prior-knowledge",
                          f"{'https' if tls else 'http'}://127.0.0.1:{port}/") == "200 2")

    # Malformed HTTP/1.1 over both listeners.
    for tls, port in ((True, server.tls_port), (False, http_port)):
        out = raw_http1(port, b"GET / HTTP/1.1\r\nbad header\r\n\r\n", tls)
        check(f"malformed http/1.1 gives 400 ({'tls' if tls else 'plain'})", out.startswith(b"HTTP/1.1 400"), repr(out[:80]))
        out = raw_http1(port, b"GET / HTTP/1.1\r\nx: " + b"y" * 70000 + b"\r\n\r\n", tls)
        check(f"oversized http/1.1 head gives 431 ({'tls' if tls else 'plain'})", out.startswith(b"HTTP/1.1 431"), repr(out[:80]))

    # No connection is left behind once the clients are gone.
    if baseline is not None:
        deadline = time.monotonic() + PATIENCE
        while server.socket_fds() > baseline and time.monotonic() < deadline:
            time.sleep(0.1)
        check("no connection leaked", server.socket_fds() <= baseline, f"{server.socket_fds()} > {baseline}")
    code, took = server.stop()
    check("stop after abuse", code == 0, server.log()[-500:])


def reply_in(data):
    """The first whole HTTP/1.1 reply in `data` (an interim one included): (status, head, body), or None."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return (int(head.split(b" ")[1]), head, rest[:length]) if len(rest) >= length else None


def read_reply(sock, limit=PATIENCE):
    """One HTTP/1.1 reply: (status, head, body), or (None, b"", received) when the connection ends
    or the patience runs out first."""
    data = read_until(sock, lambda received: reply_in(received) is not None, limit)
    return reply_in(data) or (None, b"", data)


def test_request_edge_cases():
    http_port = free_port()
    server = Server(http_port=http_port)
    for tls, port in ((True, server.tls_port), (False, http_port)):
        label = "tls" if tls else "plain"

        # A target in absolute form is matched on its path, its query kept.
        for target, status, body_start in ((f"http://127.0.0.1:{port}/v1/health", 200, b'{"ok":true'),
                                           ("HTTPS://127.0.0.1", 200, b'{"ok":true'),
                                           (f"http://127.0.0.1:{port}/v1/pairing/status?device_id=a&device_id=b", 400,
                                            b"Failed to deserialize query string: "),
                                           ("http://127.0.0.1/v1/health/", 404, b"")):
            sock = connect(port, tls)
            sock.sendall(f"GET {target} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n".encode())
            got, head, body = read_reply(sock)
            sock.close()
            check(f"{label}: absolute-form {target} answers {status}", got == status and body.startswith(body_start),
                  f"{got} {body[:100]!r}")
        # HTTP/2 carries the same path and query in :path, and is answered alike.
        sock, conn = h2_connect(port, tls)
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", "/v1/pairing/status?device_id=a&device_id=b"),
                                (":scheme", "https" if tls else "http"), (":authority", "127.0.0.1")], end_stream=True)
        sock.sendall(conn.data_to_send())
        got = responses(h2_exchange(sock, conn, lambda ev: ended(ev, [sid]))).get(sid, {})
        sock.close()
        check(f"{label}: the same query over h2 answers 400", got.get("headers", {}).get(":status") == "400"
              and got.get("body", b"").startswith(b"Failed to deserialize query string: "), str(got))

        # A body that cannot be read: the router's 400 with the reader's error, then the connection ends.
        for name, chunks in (("chunk size not hex", b"zz\r\n{}\r\n0\r\n\r\n"),
                             ("chunk without its line end", b"2\r\n{}XX0\r\n\r\n")):
            sock = connect(port, tls)
            sock.sendall(b"POST /v1/command HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                         b"transfer-encoding: chunked\r\n\r\n" + chunks)
            got, head, body = read_reply(sock)
            prefix = b"Failed to buffer the request body: "
            check(f"{label}: {name}: 400 with the reason", got == 400 and body.startswith(prefix) and len(body) > len(prefix)
                  and b"content-type: text/plain; charset=utf-8" in head.lower(), f"{got} {head!r} {body!r}")
            rest = read_reply(sock)
            check(f"{label}: {name}: then closed", rest[0] is None and rest[2] == b"", str(rest))
            sock.close()

        # Expect: 100-continue. Refusals decided by the head come instead of the interim reply.
        for name, headers, status, reply in (
                ("wrong content type", b"content-type: text/plain\r\ncontent-length: 2\r\n", 415,
                 b"Expected request with `Content-Type: application/json`"),
                ("wrong content type and too long", b"content-type: text/plain\r\ncontent-length: 9000\r\n", 415,
                 b"Expected request with `Content-Type: application/json`"),
                ("declared length over the limit", b"content-type: application/json\r\ncontent-length: 9000\r\n", 413,
                 b"Failed to buffer the request body: length limit exceeded")):
            sock = connect(port, tls)
            sock.sendall(b"POST /v1/command HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n" + headers + b"\r\n")
            got, head, body = read_reply(sock)
            sock.close()
            check(f"{label}: expect-continue with a {name}: {status} first", got == status and body == reply,
                  f"{got} {body!r}")
        sock = connect(port, tls)
        sock.sendall(b"POST /v1/command HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n"
                     b"content-type: application/json\r\ncontent-length: 2\r\n\r\n")
        interim = read_reply(sock)[0]
        sock.sendall(b"[]")
        final = read_reply(sock)[0]
        sock.close()
        check(f"{label}: expect-continue with an acceptable head: 100, then the body is read", (interim, final) == (100, 422),
              str((interim, final)))

    check("edge cases: server alive", server.proc.poll() is None, server.log()[-500:])
    code, took = server.stop()
    check("edge cases: clean stop", code == 0, server.log()[-500:])


def test_handshake_deadline_and_graceful_stop():
    server = Server("--handshake-ms", "300", "--grace-ms", "3000")
    silent = connect(server.tls_port, False)
    started = time.monotonic()
    try:
        closed = silent.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        closed = True
    check("silent TLS client closed after the handshake deadline", closed and time.monotonic() - started < PATIENCE)
    silent.close()
    code, _ = server.stop()
    check("stop after the handshake deadline", code == 0, server.log()[-500:])

    # An idle HTTP/2 connection hears GOAWAY when the server stops, then the run ends. A server
    # with the usual handshake deadline: on a busy machine a real handshake can take longer
    # than the 300 ms above.
    server = Server("--grace-ms", "3000")
    sock, conn = h2_connect(server.tls_port, True)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", "/"), (":scheme", "https"), (":authority", "x")], end_stream=True)
    sock.sendall(conn.data_to_send())
    h2_exchange(sock, conn, lambda ev: ended(ev, [sid]))
    keep_alive = connect(server.tls_port, True)
    keep_alive.sendall(b"GET / HTTP/1.1\r\nhost: x\r\n\r\n")
    keep_alive.recv(65536)
    result = {}
    stopper = threading.Thread(target=lambda: result.update(zip(("code", "took"), server.stop())))
    stopper.start()
    events = h2_exchange(sock, conn, lambda ev: any(isinstance(e, h2.events.ConnectionTerminated) for e in ev))
    goaway = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
    check("GOAWAY on stop", goaway and goaway[0].error_code == 0, str(events))
    stopper.join()
    check("graceful stop ends the run", result.get("code") == 0, server.log()[-500:])
    check("ports free after a stop with connections open", bindable(server.tls_port))
    sock.close()


def slow_tls_client(port, alpn):
    """A TLS client with a 2 KiB receive buffer, whose end of the stream reads as b"" only after
    the server's close_notify (no ragged ends)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    raw.settimeout(PATIENCE)
    raw.connect(("127.0.0.1", port))
    return harness.tls_context(alpn).wrap_socket(raw, suppress_ragged_eofs=False)


def read_slowly_through_a_stop(server, sock, take, chatter):
    """Reads 300 bytes per 20 ms round and sends chatter(stopping) each round, as a phone on a slow
    network that goes on talking; once take(chunk) says that enough has come, the server is
    stopped. Sending may fail once the server has closed with everything delivered: reading goes
    on. Returns how the connection ended ("close_notify", or the error) and the stop's result."""
    ending, stopper, result = None, None, {}
    sending = True
    deadline = time.monotonic() + 3 * PATIENCE
    sock.settimeout(0.02)
    while ending is None and time.monotonic() < deadline:
        time.sleep(0.02)
        try:
            chunk = sock.recv(300)
            if not chunk:
                ending = "close_notify"
            elif take(chunk) and stopper is None:
                stopper = threading.Thread(target=lambda: result.update(zip(("code", "took"), server.stop())))
                stopper.start()
        except socket.timeout:
            pass
        except (ssl.SSLError, OSError, h2.exceptions.ProtocolError) as e:
            ending = repr(e)
        if ending is None and sending:
            try:
                sock.sendall(chatter(stopper is not None))
            except OSError:
                sending = False
    if ending == "close_notify":
        try:
            sock.settimeout(PATIENCE)
            sock.unwrap()  # ours
        except (ssl.SSLError, OSError):
            pass
    sock.close()
    if stopper:
        stopper.join()
    else:
        result.update(zip(("code", "took"), server.stop()))
    return ending, result


def test_no_reply_lost_when_the_peer_sends_at_the_close():
    """A graceful stop while replies wait in the kernel for a client that reads slowly and keeps
    sending: every reply written reaches it, then the end (GOAWAY), then close_notify."""
    # HTTP/2: 100 requests on one connection (about 45 KB of replies), a PING every round.
    server = Server("--grace-ms", "20000")
    sock = slow_tls_client(server.tls_port, ("h2",))
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    ids = []
    for _ in range(100):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", "/v1/info"), (":scheme", "https"), (":authority", "x"),
                                ("x-nudgelet-token", TOKEN)], end_stream=True)
        ids.append(sid)
    sock.sendall(conn.data_to_send())
    events = []

    def take_frames(chunk):
        events.extend(conn.receive_data(chunk))
        return any(isinstance(e, h2.events.ResponseReceived) for e in events)

    ping = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"12345678"
    ending, result = read_slowly_through_a_stop(server, sock, take_frames, lambda stopping: ping)
    whole = {e.stream_id for e in events if isinstance(e, h2.events.StreamEnded)}
    answered = sum(1 for sid, r in responses(events).items()
                   if sid in ids and sid in whole and r.get("headers", {}).get(":status") == "200")
    goaway = [i for i, e in enumerate(events) if isinstance(e, h2.events.ConnectionTerminated)]
    last_end = max((i for i, e in enumerate(events) if isinstance(e, h2.events.StreamEnded)), default=-1)
    check("h2 close: every reply arrives while the client goes on sending", answered == 100,
          f"{answered} of 100 answered whole, ended by {ending}")
    check("h2 close: then the GOAWAY", len(goaway) == 1 and goaway[0] > last_end and events[goaway[0]].error_code == 0,
          str(events[-3:]))
    check("h2 close: then close_notify", ending == "close_notify", str(ending))
    check("h2 close: the stop ends the run", result.get("code") == 0, server.log()[-500:])

    # HTTP/1.1: 60 pipelined requests, then one more every round once the stop has begun. The
    # replies written before the end (as many as the kernel's buffers took) arrive whole, and then
    # close_notify.
    server = Server("--grace-ms", "20000")
    sock = slow_tls_client(server.tls_port, ("http/1.1",))
    get = f"GET /v1/info HTTP/1.1\r\nhost: x\r\nx-nudgelet-token: {TOKEN}\r\n\r\n".encode()
    sock.sendall(get * 60)
    received = bytearray()

    def whole_replies():
        data, count = bytes(received), 0
        while (reply := reply_in(data)) is not None:
            count += 1
            data = data[data.index(b"\r\n\r\n") + 4 + len(reply[2]):]
        return count, data

    first_reply_at = []

    def take_replies(chunk):
        # Half a second on, the server has answered all the kernel's buffers take.
        received.extend(chunk)
        if not first_reply_at and whole_replies()[0] > 0:
            first_reply_at.append(time.monotonic())
        return first_reply_at and time.monotonic() - first_reply_at[0] > 0.5

    ending, result = read_slowly_through_a_stop(server, sock, take_replies, lambda stopping: get if stopping else b"")
    count, rest = whole_replies()
    check("http/1.1 close: the replies written arrive whole, then close_notify",
          ending == "close_notify" and count >= 1 and rest == b"", f"{count} of 60 whole, {len(rest)} bytes left, ended by {ending}")
    check("http/1.1 close: the stop ends the run", result.get("code") == 0, server.log()[-500:])


def test_discovery():
    udp_port = free_port(socket.SOCK_DGRAM)
    http_port = free_port()
    server = Server(http_port=http_port, discovery_port=udp_port)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(1.0)

    def ask(payload):
        client.sendto(payload, ("127.0.0.1", udp_port))

    def answer():
        try:
            return client.recvfrom(4096)[0]
        except socket.timeout:
            return None

    expected = ('{"device_name":"E2E PC","local_ip":"192.168.1.20","mac_address":"AA:BB:CC:DD:EE:FF",'
                f'"api_port":{http_port},"tls_port":{server.tls_port},"fp":"{server.fingerprint}",'
                '"version":"0.2.4","protocol_version":4}').encode()
    reply = None
    for _ in range(10):
        ask(b" nudgelet:discover\r\n")
        reply = answer()
        if reply:
            break
    check("discovery: padded message answered with the exact compact reply", reply == expected, repr(reply))
    for ignored in (b"NUDGELET:DISCOVER", b"nudgelet:discoverx", b"", b"nudgelet:discover" + b" " * (1025 - 17)):
        ask(ignored)
    ask(b"nudgelet:discover")
    check("discovery: only the valid probe after the ignored ones is answered", answer() == expected)
    check("discovery: nothing more", answer() is None)
    check("discovery: the long datagram is a receive failure", "failed to receive discovery packet" in server.log())
    server.stop()

    # The port taken by another socket: the bind error is logged and HTTPS keeps serving.
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", udp_port))
    second = Server(discovery_port=udp_port)
    log = second.wait_for_log("failed to bind discovery socket")
    check("discovery: bind error logged with the port", "failed to bind discovery socket" in log and f"port={udp_port}" in log, log)
    check("discovery: HTTPS still serves", curl_status("-k", f"https://127.0.0.1:{second.tls_port}/v1/health") == "200 2")
    second.stop()
    holder.close()


def main():
    if len(sys.argv) == 4 and sys.argv[2] == "--wine":
        harness.WINE = harness.Wine(sys.argv[3])
        harness.WINE.boot()
    elif len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        for test in (test_clients_and_protocols, test_http2_abuse_and_robustness, test_request_edge_cases,
                     test_handshake_deadline_and_graceful_stop, test_no_reply_lost_when_the_peer_sends_at_the_close,
                     test_discovery):
            try:
                test()
            except harness.Failure as failure:
                checks.stopped(failure, test.__name__)
            except Exception as e:  # a crash of the script is a failed check, and the rest still runs
                check(test.__name__, False, f"raised {e!r}")
                traceback.print_exc()
    finally:
        if harness.WINE:
            harness.WINE.stop()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
