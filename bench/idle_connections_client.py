#!/usr/bin/env python3
"""Holds N idle HTTPS connections to a loopback server, each from its own loopback source address.

Each connection binds to its own 127.x.y.z (loopback answers for all of 127/8, so a server's cap on
the connections of one address does not come into it), completes a TLS 1.3 handshake with the
given ALPN protocol and makes one request:
  http/1.1  one GET of PATH, the whole reply read, the connection kept open;
  h2        the connection preface and SETTINGS (the server's SETTINGS acknowledged), one GET of
            PATH on stream 1, read to its END_STREAM, the connection kept open.
Then it prints "open K failed F seconds T first-error E" and waits for commands on standard input:
  check  prints "still-open K" (connections the server has not closed)
  close  closes every connection, prints "closed" and exits.

usage: idle_connections_client.py --port P --connections N --alpn http/1.1|h2 [--path /v1/health]
                                  [--parallel 64] [--first-address 127.16.0.1]
"""

import argparse
import asyncio
import ipaddress
import resource
import ssl
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x9
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20


def source_address(first, index):
    """The index-th source address from `first`, skipping last octets 0 and 255."""
    value = int(first) + index + 2 * ((int(first) % 256 - 1 + index) // 254)
    address = ipaddress.IPv4Address(value)
    if address not in ipaddress.IPv4Network("127.0.0.0/8"):
        raise SystemExit("source addresses ran out of 127/8")
    return str(address)


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name_index, value):
    """An HPACK literal without indexing, the name from the static table, the value raw."""
    data = value.encode()
    if len(data) >= 127:
        raise SystemExit("header value too long for this client")
    return bytes([name_index, len(data)]) + data


async def read_frame(reader):
    head = await reader.readexactly(9)
    length = int.from_bytes(head[:3], "big")
    stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
    return head[3], head[4], stream, await reader.readexactly(length)


async def h2_request(reader, writer, authority, path):
    block = b"\x82\x87" + literal(0x04, path) + literal(0x01, authority)  # GET, https, :path, :authority
    writer.write(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 0x2, 0))  # no server push
                 + frame(HEADERS, END_STREAM | END_HEADERS, 1, block))
    await writer.drain()
    status = None
    while True:
        kind, flags, stream, payload = await read_frame(reader)
        if kind == SETTINGS and not flags & ACK:
            writer.write(frame(SETTINGS, ACK, 0))
            await writer.drain()
        elif kind == PING and not flags & ACK:
            writer.write(frame(PING, ACK, 0, payload))
            await writer.drain()
        elif kind == GOAWAY or (kind == RST_STREAM and stream == 1):
            raise ConnectionError(f"h2 frame {kind} from the server")
        elif kind in (HEADERS, CONTINUATION) and stream == 1:
            if kind == HEADERS and status is None:
                skip = (1 if flags & PADDED else 0) + (5 if flags & PRIORITY else 0)
                # :status 200 is index 8 of the static table; both servers send it indexed.
                status = 200 if payload[skip:skip + 1] == b"\x88" else f"not indexed 200 ({payload[skip:skip + 1].hex()})"
            if flags & END_STREAM:
                break
        elif kind == DATA and stream == 1 and flags & END_STREAM:
            break
    if status != 200:
        raise ConnectionError(f"h2 status {status}")


async def h1_request(reader, writer, authority, path):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1.1 200"):
        raise ConnectionError(f"reply {lines[0]!r}")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
    if "content-length" in fields:
        await reader.readexactly(int(fields["content-length"]))
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        await reader.readuntil(b"0\r\n\r\n")
    else:
        raise ConnectionError("reply without a length on a kept-open connection")


async def open_one(index, args, context, gate, held, errors):
    writer = None
    async with gate:
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", args.port, ssl=context, local_addr=(source_address(args.first, index), 0),
                server_hostname="", ssl_handshake_timeout=30)
            agreed = writer.get_extra_info("ssl_object").selected_alpn_protocol()
            if agreed != args.alpn:
                raise ConnectionError(f"ALPN {agreed!r}")
            authority = f"127.0.0.1:{args.port}"
            request = h2_request if args.alpn == "h2" else h1_request
            await asyncio.wait_for(request(reader, writer, authority, args.path), timeout=30)
        except (OSError, ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ssl.SSLError) as e:
            errors.append(f"{type(e).__name__}: {e}")
            if writer:
                writer.transport.abort()
            return
    held.append((reader, writer, asyncio.ensure_future(reader.read())))  # completes when the server closes


async def lines():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        yield line.strip()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--alpn", choices=("http/1.1", "h2"), required=True)
    parser.add_argument("--path", default="/v1/health")
    parser.add_argument("--parallel", type=int, default=64, help="handshakes in flight at once")
    parser.add_argument("--first-address", dest="first", type=ipaddress.IPv4Address,
                        default=ipaddress.IPv4Address("127.16.0.1"))
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.connections + 64
    if soft != resource.RLIM_INFINITY and soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise SystemExit(f"the descriptor limit ({hard}) does not admit {args.connections} connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the loopback servers are self-signed
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.set_alpn_protocols([args.alpn])

    held, errors = [], []
    gate = asyncio.Semaphore(args.parallel)
    started = time.monotonic()
    await asyncio.gather(*(open_one(i, args, context, gate, held, errors) for i in range(args.connections)))
    first_error = errors[0].replace(" ", "_") if errors else "none"
    print(f"open {len(held)} failed {len(errors)} seconds {time.monotonic() - started:.2f} first-error {first_error}",
          flush=True)
    async for command in lines():
        if command == "check":
            print(f"still-open {sum(1 for _, _, closed in held if not closed.done())}", flush=True)
        elif command == "close":
            break
    for _, writer, closed in held:
        closed.cancel()
        writer.close()  # close_notify, then the socket closes
    await asyncio.wait([asyncio.ensure_future(writer.wait_closed()) for _, writer, _ in held] or [asyncio.sleep(0)],
                       timeout=5)
    print("closed", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
