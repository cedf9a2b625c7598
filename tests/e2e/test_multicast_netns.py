"""The library's multicast sockets against plain sockets, between two network
namespaces joined by a veth pair (the loopback interface has no multicast,
and nothing may leave the machine).

- What our sending socket (multicast::NewMultiConn) writes to a group is
  received by a plain socket that joined the group in the other namespace,
  with a time-to-live of 16, from our interface's address and the group's port.
- What a plain socket sends to the group is received by our receiving
  sockets (NewSingleConn on the veth interface, and a read-only NewMultiConn).
- A namespace whose only interface has no multicast flag gives "no
  multicast-capable interfaces found".

The namespaces are created and deleted by each test, under unique names."""

import json
import subprocess

from harness import NetnsPairTestCase, tool

GROUP = "239.77.1.2"
PORT = 5004
COUNT = 5
ADDR_A = NetnsPairTestCase.ADDR_A
ADDR_B = NetnsPairTestCase.ADDR_B

# A plain receiver: joins GROUP on the interface with the given address, then
# prints "ready" and one JSON object of what it got (payloads, sources, TTLs).
PLAIN_RECEIVER = r"""
import json, socket, struct, sys
group, port, local, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((group, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(local))
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)  # Linux <linux/in.h>
s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
s.settimeout(10)
print("ready", flush=True)
got = {"received": [], "sources": [], "ttls": []}
try:
    while len(got["received"]) < count:
        data, anc, _, src = s.recvmsg(2048, socket.CMSG_SPACE(4))
        got["received"].append(data.decode())
        got["sources"].append(f"{src[0]}:{src[1]}")
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
                got["ttls"].append(struct.unpack("i", value[:4])[0])
except socket.timeout:
    pass
print(json.dumps(got), flush=True)
"""

# A plain sender: sends COUNT datagrams "plain <i>" to GROUP out of the
# interface with the given address.
PLAIN_SENDER = r"""
import socket, sys, time
group, port, local, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
for i in range(count):
    s.sendto(f"plain {i}".encode(), (group, port))
    time.sleep(0.02)
"""


class MulticastNetnsTest(NetnsPairTestCase):
    def start_ready(self, args: list[str]) -> subprocess.Popen:
        p = self.start(args)
        line = p.stdout.readline().decode().strip()
        if line != "ready":
            out, err = p.communicate(timeout=30)
            self.fail(f"{args}: {line} {out.decode()} {err.decode(errors='replace')}")
        return p

    def result(self, p: subprocess.Popen) -> dict:
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        return json.loads(out.decode().strip().splitlines()[-1])

    def test_our_writer_reaches_plain_receiver(self) -> None:
        receiver = self.start_ready(self.in_ns(self.ns_b, "python3", "-c", PLAIN_RECEIVER,
                                               GROUP, str(PORT), ADDR_B, str(COUNT)))
        wrote = json.loads(self.run_cmd(self.in_ns(self.ns_a, tool("multicast_peer"), "write",
                                                   f"{GROUP}:{PORT}", str(COUNT))).stdout)
        self.assertEqual(wrote, {"written": COUNT, "errors": []})
        got = self.result(receiver)
        self.assertEqual(got["received"], [f"velm {i}" for i in range(COUNT)])
        # Sent out of the veth interface (the loopback one has no multicast
        # flag), from its address and the group's port, with TTL 16.
        self.assertEqual(set(got["sources"]), {f"{ADDR_A}:{PORT}"})
        self.assertEqual(got["ttls"], [16] * COUNT)

    def check_plain_sender_reaches(self, reader_args: list[str]) -> None:
        reader = self.start_ready(self.in_ns(self.ns_a, tool("multicast_peer"), *reader_args))
        self.run_cmd(self.in_ns(self.ns_b, "python3", "-c", PLAIN_SENDER, GROUP, str(PORT), ADDR_B, str(COUNT)))
        got = self.result(reader)
        self.assertEqual(got["received"], [f"plain {i}" for i in range(COUNT)])
        self.assertTrue(all(s.startswith(f"{ADDR_B}:") for s in got["sources"]), got["sources"])

    def test_plain_sender_reaches_single_conn(self) -> None:
        self.check_plain_sender_reaches(["read-single", "veth-a", f"{GROUP}:{PORT}", str(COUNT), "10"])

    def test_plain_sender_reaches_read_only_multi_conn(self) -> None:
        self.check_plain_sender_reaches(["read-multi", f"{GROUP}:{PORT}", str(COUNT), "10"])

    def test_no_multicast_interface(self) -> None:
        self.ip("-n", self.ns_a, "link", "set", "veth-a", "multicast", "off")
        res = json.loads(self.run_cmd(self.in_ns(self.ns_a, tool("multicast_peer"), "write",
                                                 f"{GROUP}:{PORT}", "1")).stdout)
        self.assertEqual(res, {"error": "no multicast-capable interfaces found"})


if __name__ == "__main__":
    import unittest
    unittest.main()
