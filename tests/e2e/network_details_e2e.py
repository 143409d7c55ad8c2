#!/usr/bin/env python3
"""The network details that the real companion advertises, on networks shaped like real PCs.

The test makes a network namespace of its own (unshare -n) and starts Xvfb and the companion
inside it, with HTTPS, discovery and remote connections on. Then, case by case, it builds the
interfaces of one PC shape (veth pairs for Ethernet, a bridge whose one port has no carrier, a
tun device it holds open as a VPN tunnel, an interface that is down; addresses with and without
a broadcast address, /31 and /32; with and without a default route), reads /v1/info over HTTPS
pinned to the companion's certificate and its discovery reply, and checks the address, interface
and broadcast address against what a phone on that LAN needs. All traffic stays on the
namespace's loopback; the default routes point at addresses nobody holds, and the route probe
sends nothing.

usage: network_details_e2e.py <nudgelet-companion>
Exit status 77 when the namespace cannot be made here (no permission) or a tool is missing.
"""

import fcntl
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import subprocess
import sys

from e2e_harness import Checks, Failure, wait_for
import namespaced_companion
from namespaced_companion import checked_companion

PATIENCE = 20.0
API_PORT = 17777
TLS_PORT = API_PORT + 1
DISCOVERY_PORT = API_PORT + 2

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def ip(*args):
    result = subprocess.run(["ip", *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"ip {args[0]} {args[1]}", f"ip {' '.join(args)}: {result.stderr.strip()}")
    return result.stdout


class Shape:
    """The interfaces of one case, removed again by close()."""

    def __init__(self):
        self.links = []
        self.tunnels = []

    def ethernet(self, name, *addresses, up=True):
        """A veth interface with a peer that is up, so that it has a carrier once it is up itself."""
        ip("link", "add", name, "type", "veth", "peer", "name", name + "p")
        self.links.append(name)
        ip("link", "set", name + "p", "up")
        for address in addresses:
            ip("addr", "add", *address.split(), "dev", name)
        if up:
            ip("link", "set", name, "up")

    def unplugged_bridge(self, name, *addresses):
        """A bridge, up, whose one port has no carrier (a container bridge with its container stopped)."""
        ip("link", "add", name, "type", "bridge")
        self.links.append(name)
        ip("link", "add", name + "v", "type", "veth", "peer", "name", name + "c")  # the peer stays down
        self.links.append(name + "v")
        ip("link", "set", name + "v", "master", name)
        ip("link", "set", name + "v", "up")
        for address in addresses:
            ip("addr", "add", *address.split(), "dev", name)
        ip("link", "set", name, "up")

    def tunnel(self, name, *addresses):
        """A tun device (point-to-point, no hardware address) with this process at its other end."""
        fd = os.open("/dev/net/tun", os.O_RDWR)
        self.tunnels.append(fd)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        for address in addresses:
            ip("addr", "add", *address.split(), "dev", name)
        ip("link", "set", name, "up")

    def macs(self):
        return {link["ifname"]: link.get("address", "").upper() for link in json.loads(ip("-j", "link", "show"))}

    def route(self, *via):
        ip("route", "add", "default", *via)

    def settle(self):
        """Until the kernel has taken every link to its state (carrier changes are applied late)."""
        def settled():
            for link in json.loads(ip("-j", "link", "show")):
                flags = link.get("flags", [])
                if "UP" not in flags:
                    continue
                # The carrier shows at once; the operational state, which the companion reads, follows.
                operational = link.get("operstate") in ("UP", "UNKNOWN")
                if operational != ("LOWER_UP" in flags):
                    return False
            return True
        wait_for(settled, "the links to settle", timeout=5)

    def close(self):
        for name in self.links:
            subprocess.run(["ip", "link", "del", name], capture_output=True)
        for fd in self.tunnels:
            os.close(fd)  # the tun device goes with its last descriptor


# Each case: the shape, then what a phone must be told. "interface" None: no details at all.
def ethernet_lan(s):
    s.ethernet("eth0", "192.168.1.20/24 brd +")
    s.route("via", "192.168.1.1")


def host_route_32(s):
    s.ethernet("eth0", "10.1.2.3/32 brd 10.1.2.3")  # the kernel holds the address itself as broadcast
    s.route("dev", "eth0")


def link_31(s):
    s.ethernet("eth0", "10.1.2.2/31")
    s.route("via", "10.1.2.3")


def no_broadcast(s):
    s.ethernet("eth0", "192.168.1.20/24")
    s.route("via", "192.168.1.1")


def down_first(s):
    s.ethernet("eth1", "192.168.5.5/24 brd +", up=False)
    s.ethernet("eth0", "192.168.1.20/24 brd +")


def down_first_routed(s):
    down_first(s)
    s.route("via", "192.168.1.1")


def bridge_and_tunnel_first(s):
    s.unplugged_bridge("docker0", "172.17.0.1/16 brd +")
    s.tunnel("tun0", "10.8.0.2/24")
    s.ethernet("eth0", "192.168.1.20/24 brd +")


def full_tunnel_vpn(s):
    s.tunnel("tun0", "10.8.0.2/24")
    s.ethernet("eth0", "192.168.1.20/24 brd +")
    s.route("dev", "tun0")


def link_local_only(s):
    s.ethernet("eth0", "169.254.10.2/16 brd +")


CASES = [
    ("ordinary Ethernet LAN", ethernet_lan,
     dict(local_ip="192.168.1.20", interface="eth0", subnet_mask="255.255.255.0", broadcast="192.168.1.255")),
    ("/32 address", host_route_32,
     dict(local_ip="10.1.2.3", interface="eth0", subnet_mask="255.255.255.255", broadcast=None)),
    ("/31 link", link_31, dict(local_ip="10.1.2.2", interface="eth0", subnet_mask="255.255.255.254", broadcast=None)),
    ("/24 without a broadcast address", no_broadcast,
     dict(local_ip="192.168.1.20", interface="eth0", subnet_mask="255.255.255.0", broadcast=None)),
    ("down interface first, no default route", down_first,
     dict(local_ip="192.168.1.20", interface="eth0", subnet_mask="255.255.255.0", broadcast="192.168.1.255")),
    ("down interface first, default route", down_first_routed,
     dict(local_ip="192.168.1.20", interface="eth0", subnet_mask="255.255.255.0", broadcast="192.168.1.255")),
    ("bridge without carrier and tunnel before the LAN, no default route", bridge_and_tunnel_first,
     dict(local_ip="192.168.1.20", interface="eth0", subnet_mask="255.255.255.0", broadcast="192.168.1.255")),
    # As the README says: the route's answer stands, though a LAN phone cannot reach it.
    ("full-tunnel VPN route", full_tunnel_vpn,
     dict(local_ip="10.8.0.2", interface="tun0", subnet_mask="255.255.255.0", broadcast=None)),
    ("link-local address only", link_local_only, dict(local_ip="127.0.0.1", interface=None)),
]
INTERFACE_KEYS = ("interface_name", "mac_address", "subnet_mask", "broadcast_address", "ping_address")


def info(pinned):
    connection = http.client.HTTPSConnection("127.0.0.1", TLS_PORT, context=pinned, timeout=PATIENCE)
    try:
        connection.request("GET", "/v1/info")
        response = connection.getresponse()
        body = response.read()
        certificate = connection.sock.getpeercert(binary_form=True)
    finally:
        connection.close()
    if response.status != 200:
        raise Failure("/v1/info answers 200", f"{response.status}: {body[:200]!r}")
    return json.loads(body)["data"], hashlib.sha256(certificate).hexdigest()


def discover():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(b"nudgelet:discover", ("127.0.0.1", DISCOVERY_PORT))
        return json.loads(s.recvfrom(2048)[0])


def check_case(checks, name, expected, data, reply, macs):
    checks.check(f"{name}: local_ip", data.get("local_ip") == expected["local_ip"], json.dumps(data))
    checks.check(f"{name}: discovery reply's local_ip agrees", reply.get("local_ip") == data.get("local_ip"),
                 json.dumps(reply))
    checks.check(f"{name}: discovery reply's mac_address agrees", reply.get("mac_address") == data.get("mac_address"),
                 json.dumps(reply))
    interface = expected["interface"]
    if interface is None:
        present = [key for key in INTERFACE_KEYS if key in data]
        checks.check(f"{name}: no interface keys", not present, json.dumps(data))
        return
    checks.check(f"{name}: interface_name", data.get("interface_name") == interface, json.dumps(data))
    mac = None if interface.startswith("tun") else macs[interface]
    checks.check(f"{name}: mac_address", data.get("mac_address") == mac, json.dumps(data))
    checks.check(f"{name}: subnet_mask", data.get("subnet_mask") == expected["subnet_mask"], json.dumps(data))
    if expected["broadcast"] is None:
        checks.check(f"{name}: no broadcast_address key", "broadcast_address" not in data, json.dumps(data))
    else:
        checks.check(f"{name}: broadcast_address", data.get("broadcast_address") == expected["broadcast"],
                     json.dumps(data))
    checks.check(f"{name}: ping_address", data.get("ping_address") == expected["local_ip"], json.dumps(data))


def reachable(pinned):
    try:
        info(pinned)
        return True
    except (OSError, Failure, ssl.SSLError):
        return False


def inside(exe):
    ip("link", "set", "lo", "up")
    checks = Checks()
    config = {"bind_address": f"0.0.0.0:{API_PORT}", "tls_port": TLS_PORT, "discovery_port": DISCOVERY_PORT,
              "api_token": "", "token_storage": "file", "device_name": "Network", "launch_on_startup": False,
              "allow_remote_connections": True, "allow_discovery": True, "require_auth_for_info": False}
    with checked_companion(exe, config, "nudgelet-network-e2e-", checks) as companion:
        identity = companion.folder / "nudgelet.tls.json"
        wait_for(lambda: identity.exists() or companion.ended(), "the TLS identity", timeout=PATIENCE)
        companion.require_running()
        # Pinned: the companion's own certificate is the only one trusted.
        pinned = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        pinned.check_hostname = False
        pinned.load_verify_locations(cadata=json.loads(identity.read_text())["certificate_pem"])
        wait_for(lambda: reachable(pinned) or companion.ended(), "the HTTPS listener", timeout=PATIENCE)
        companion.require_running()

        for name, build, expected in CASES:
            with checks.scenario(name):
                shape = Shape()
                try:
                    build(shape)
                    shape.settle()
                    data, fingerprint = info(pinned)
                    reply = discover()
                    macs = shape.macs()
                finally:
                    shape.close()
                check_case(checks, name, expected, data, reply, macs)
                checks.check(f"{name}: discovery reply pins the served certificate", reply.get("fp") == fingerprint,
                             json.dumps(reply))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(namespaced_companion.main(__file__, __doc__, inside))
