#!/usr/bin/python3
"""Writes the capture files of the network tests into the directory given (the build tree).
Run by the build with Debian's /usr/bin/python3, whose scapy (python3-scapy) it needs.

headers.pcap  one frame of each kind the header parser knows, for the cross-check with tshark
mpls.pcap     two labels, the bottom of stack on the second, IPv6/UDP; then no bottom-of-stack bit
etherip.pcap  IPv4 (protocol 97)/EtherIP/Ether/IPv4/TCP; then EtherIP again inside the inner frame
frags.pcap    IPv4 first and later fragment; IPv6 Fragment offset 0 (M=1)/UDP, offset 8/UDP,
              hop-by-hop/UDP
flows64.pcap  64 TCP flows 192.0.2.10:40000+i <-> 192.0.2.20:80 of 5 frames each (SYN, SYN/ACK, ACK, a
              GET, its ACK), all frames distinct
"""
import os
import sys

from scapy.all import (ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, IPv6ExtHdrFragment,
                       IPv6ExtHdrHopByHop, Raw, wrpcap)
from scapy.contrib.mpls import MPLS

MAC = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
ETHERIP = Raw(b"\x30\x00")


def mpls():
    return [
        Ether(type=0x8847, **MAC) / MPLS(label=16, s=0) / MPLS(label=17, s=1)
        / IPv6(src="2001:db8::10", dst="2001:db8::20") / UDP(sport=5353, dport=53) / Raw(b"q" * 12),
        Ether(type=0x8847, **MAC) / MPLS(label=16, s=0) / MPLS(label=17, s=0)
        / IPv6(src="2001:db8::10", dst="2001:db8::20") / UDP(sport=5353, dport=53) / Raw(b"q" * 12),
    ]


def etherip():
    inner = Ether(**MAC) / IP(src="192.168.1.1", dst="192.168.1.2") / TCP(sport=40000, dport=80, flags="S")
    twice = (Ether(**MAC) / IP(src="192.168.1.1", dst="192.168.1.2", proto=97) / ETHERIP / inner)
    return [
        Ether(**MAC) / IP(src="10.1.0.1", dst="10.1.0.2", proto=97) / ETHERIP / inner,
        Ether(**MAC) / IP(src="10.1.0.1", dst="10.1.0.2", proto=97) / ETHERIP / twice,
    ]


def frags():
    payload = UDP(sport=4000, dport=5000) / Raw(b"f" * 32)
    return [
        Ether(**MAC) / IP(src="10.2.0.1", dst="10.2.0.2", flags="MF", frag=0, proto=17) / Raw(bytes(payload)[:24]),
        Ether(**MAC) / IP(src="10.2.0.1", dst="10.2.0.2", frag=3, proto=17) / Raw(bytes(payload)[24:]),
        Ether(**MAC) / IPv6(src="2001:db8:2::1", dst="2001:db8:2::2") / IPv6ExtHdrFragment(offset=0, m=1, nh=17)
        / payload,
        Ether(**MAC) / IPv6(src="2001:db8:2::1", dst="2001:db8:2::2") / IPv6ExtHdrFragment(offset=1, m=0, nh=17)
        / payload,
        Ether(**MAC) / IPv6(src="2001:db8:2::1", dst="2001:db8:2::2") / IPv6ExtHdrHopByHop() / payload,
    ]


def headers():
    return [
        Ether(**MAC) / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1234, dport=80, flags="PA") / Raw(b"GET / HTTP/1.1\r\n\r\n"),
        Ether(**MAC) / Dot1Q(vlan=10, prio=3) / IP(src="10.0.0.3", dst="10.0.0.4") / UDP(sport=1111, dport=53) / Raw(b"d" * 20),
        Ether(**MAC) / Dot1Q(vlan=4094) / IPv6(src="2001:db8::3", dst="2001:db8::4") / TCP(sport=443, dport=50000, flags="A"),
        Ether(**MAC) / IPv6(src="fe80::1", dst="ff02::1:2") / UDP(sport=546, dport=547) / Raw(b"x" * 8),
        Ether(**MAC) / IP(src="172.16.0.1", dst="172.16.0.2") / IP(src="10.9.0.1", dst="10.9.0.2") / TCP(sport=7000, dport=8000),
        Ether(**MAC) / IP(src="10.0.0.5", dst="10.0.0.6", ihl=6, options=b"\x01\x01\x01\x00") / UDP(sport=9, dport=7),
        Ether(**MAC) / IP(src="10.0.0.7", dst="10.0.0.8") / ICMP() / Raw(b"ping"),
    ] + mpls() + etherip() + frags()


def flows64():
    client = dict(src="02:00:00:00:00:0a", dst="02:00:00:00:00:14")
    server = dict(src="02:00:00:00:00:14", dst="02:00:00:00:00:0a")
    frames = []
    for i in range(64):
        sport = 40000 + i
        up = IP(src="192.0.2.10", dst="192.0.2.20")
        down = IP(src="192.0.2.20", dst="192.0.2.10")
        get = b"GET /f%d HTTP/1.0\r\nHost: flows.test\r\n\r\n" % i
        frames += [
            Ether(**client) / up / TCP(sport=sport, dport=80, flags="S", seq=1000),
            Ether(**server) / down / TCP(sport=80, dport=sport, flags="SA", seq=5000, ack=1001),
            Ether(**client) / up / TCP(sport=sport, dport=80, flags="A", seq=1001, ack=5001),
            Ether(**client) / up / TCP(sport=sport, dport=80, flags="PA", seq=1001, ack=5001) / Raw(get),
            Ether(**server) / down / TCP(sport=80, dport=sport, flags="A", seq=5001, ack=1001 + len(get)),
        ]
    return frames


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, frames in (("headers", headers()), ("mpls", mpls()), ("etherip", etherip()), ("frags", frags())):
        wrpcap(os.path.join(out, name + ".pcap"), frames)
    wrpcap(os.path.join(out, "flows64.pcap"), flows64())
    with open(os.path.join(out, "stamp"), "w") as stamp:
        stamp.write("done\n")


if __name__ == "__main__":
    main()
