#!/usr/bin/python3
"""Writes the capture files of the network tests into the directory given (the build tree).
Run by the build with Debian's /usr/bin/python3, whose scapy (python3-scapy) it needs.

headers.pcap  one frame of each kind the header parser knows, for the cross-check with tshark
mpls.pcap     two labels, the bottom of stack on the second, IPv6/UDP; then no bottom-of-stack bit
etherip.pcap  IPv4 (protocol 97)/EtherIP/Ether/IPv4/TCP; then EtherIP again inside the inner frame
frags.pcap    IPv4 first and later fragment; IPv6 Fragment offset 0 (M=1)/UDP, offset 8/UDP,
              hop-by-hop/UDP
deny_get.pcap   frame G: 02:..:0a 192.0.2.10:40000 -> 02:..:14 192.0.2.20:80, PSH+ACK seq 1000 ack 5000,
                "GET /a" to the address host (91 bytes)
allow_get.pcap  the same GET with "Host: allowed.test"
hb.pcap         ARP who-has 192.0.2.99; echo to 192.0.2.99 with 56 and with 7 data bytes; the ARP tagged VLAN 10
sandvine.pcap   frame G inside Ether/IPv4/UDP 192.0.2.1:9 -> 192.0.2.2:9
jumbo.pcap      one 9100-byte UDP frame
flows64.pcap    64 TCP flows 192.0.2.10:40000+i <-> 192.0.2.20:80 of 5 frames each (SYN, SYN/ACK,
                ACK, a GET, its ACK), all frames distinct
many_flows.pcap 5,400 flows of 12 frames 192.0.2.10:2000+i -> 192.0.2.20:80, every sixth a GET /d
                of denied.test (see many_flows())
detect_mix.pcap flows M1-M16 of the detection-mode tests, 192.0.2.10 -> 192.0.2.20 with frame G's
                MACs, each from its own client port 41000+n: a handshake, then its payloads from seq
                1000, ack 5000 (see detect_mix())

With "bench" as a second argument only bench_mix.pcap is written (see bench_mix()); with
"bench_detect" only bench_detect.pcap (see bench_detect()).
"""
import os
import random
import struct
import sys

from scapy.all import (ARP, ICMP, IP, TCP, UDP, Dot1Q, Ether, IPv6, IPv6ExtHdrFragment,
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


CLIENT = dict(mac="02:00:00:00:00:0a", ip="192.0.2.10")
SERVER = dict(mac="02:00:00:00:00:14", ip="192.0.2.20")


def get_frame(host="192.0.2.20"):
    request = ("GET /a HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    return (Ether(src=CLIENT["mac"], dst=SERVER["mac"]) / IP(src=CLIENT["ip"], dst=SERVER["ip"], id=1)
            / TCP(sport=40000, dport=80, flags="PA", seq=1000, ack=5000, window=8192) / Raw(request))


def deny_get():
    frame = get_frame()
    assert len(frame) == 91
    return [frame]


def allow_get():
    return [get_frame("allowed.test")]


def hb():
    who_has = Ether(src=CLIENT["mac"], dst="ff:ff:ff:ff:ff:ff") / ARP(
        op=1, hwsrc=CLIENT["mac"], psrc=CLIENT["ip"], hwdst="00:00:00:00:00:00", pdst="192.0.2.99")
    echo = Ether(src=CLIENT["mac"], dst="02:00:00:00:00:99") / IP(src=CLIENT["ip"], dst="192.0.2.99", id=7)
    tagged = Ether(src=CLIENT["mac"], dst="ff:ff:ff:ff:ff:ff") / Dot1Q(vlan=10) / who_has[ARP]
    return [who_has, echo / ICMP(type=8, id=0x1234, seq=1) / Raw(bytes(range(56))),
            echo / ICMP(type=8, id=0x1234, seq=1) / Raw(bytes(range(7))), tagged]


def sandvine():
    return [Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="192.0.2.1", dst="192.0.2.2")
            / UDP(sport=9, dport=9) / Raw(bytes(get_frame()))]


def jumbo():
    head = Ether(src=CLIENT["mac"], dst=SERVER["mac"]) / IP(src=CLIENT["ip"], dst=SERVER["ip"]) / UDP(sport=5000, dport=5001)
    frame = head / Raw(b"j" * (9100 - len(head)))
    assert len(frame) == 9100
    return [frame]


def _csum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _tcp_frame(smac, dmac, src, dst, sport, dport, flags, seq, ack, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = struct.pack("!4s4sBBH", src, dst, 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", _csum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", _csum(ip)) + ip[12:]
    return dmac + smac + b"\x08\x00" + ip + tcp


def _http_flow(cmac, smac, client, server, sport, get, body):
    """One flow's 12 frames: the handshake, the GET, 6 server frames of body and the FIN pair."""
    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01
    c, s = 1000, 5000
    up = lambda f, p=b"": _tcp_frame(cmac, smac, client, server, sport, 80, f, c, s, p)
    down = lambda f, p=b"": _tcp_frame(smac, cmac, server, client, 80, sport, f, s, c, p)
    frames = [_tcp_frame(cmac, smac, client, server, sport, 80, SYN, c - 1, 0, b""),
              _tcp_frame(smac, cmac, server, client, 80, sport, SYN | ACK, s - 1, c, b""), up(ACK),
              up(PSH | ACK, get)]
    c += len(get)
    for _ in range(6):
        frames.append(down(ACK, body))
        s += len(body)
    return frames + [up(FIN | ACK), down(FIN | ACK)]


def _write_flows(path, flows):
    """A pcap of the frames of each flow given, 10 us apart."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        t = 1700000000.0
        for frames in flows:
            for f in frames:
                t += 0.00001
                out.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(f), len(f)))
                out.write(f)


def client_hello(name=None):
    """A TLS 1.2 ClientHello with two cipher suites and null compression; with a name its only
    extension is server_name holding it, without one it has no extensions."""
    body = b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x04\x00\x2f\x00\x35" + b"\x01\x00"
    if name is not None:
        entry = b"\x00" + struct.pack("!H", len(name)) + name
        extension = b"\x00\x00" + struct.pack("!H", len(entry) + 2) + struct.pack("!H", len(entry)) + entry
        body += struct.pack("!H", len(extension)) + extension
    handshake = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(handshake)) + handshake


DNS_QUESTION = b"\x04host\x04test\x00\x00\x01\x00\x01"
DNS_QUERY = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + DNS_QUESTION
DNS_MX_QUERY = DNS_QUERY[:-3] + b"\x0f\x00\x01"
DNS_RESPONSE = (b"\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + DNS_QUESTION
                + b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x01\x02\x03\x04")
GET_A = b"GET /a HTTP/1.1\r\nHost: 192.0.2.20\r\n\r\n"
BT_HANDSHAKE = b"\x13BitTorrent protocol" + bytes(8) + b"\x5a" * 40

# The flows of detect_mix.pcap: the server port and the client's payloads, in order (M1 to M16;
# M7 is the DNS flow, M15 the IPv6 one, both written apart).
DETECT_FLOWS = [
    (443, [client_hello(b"www.example.test")]),
    (8443, [client_hello(b"www.example.test")]),
    (443, [client_hello()]),
    (80, [b"GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n", b"xxxxxxxxxx",
          b"GET /b HTTP/1.1\r\nHost: h.test\r\n\r\n"]),
    (80, [b"CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\n"]),
    (80, [GET_A]),
    (53, None),
    (5000, [b"xxxxxxxTANGO"]),
    (7000, [b"\x7f" * 30, GET_A]),
    (22, [b"SSH-2.0-OpenSSH_9.2p1\r\n"]),
    (6881, [BT_HANDSHAKE]),
    (6667, [b"NICK a\r\nUSER a 0 * :a\r\n"]),
    (1080, [b"\x04\x01\x00\x50\xc0\x00\x02\x82$u\x00"]),
    (1080, [b"\x05\x02\x00\x01", b"\x05\x01\x00\x01\xc0\x00\x02\x82\x00\x50", GET_A]),
    (6881, [BT_HANDSHAKE]),
    (80, [b"GET /x HTTP/1.1\r\nHost:\r\nAccept: y\r\n\r\n"]),
]


def detect_mix():
    frames = []
    for n, (port, payloads) in enumerate(DETECT_FLOWS, start=1):
        sport = 41000 + n
        cmac, smac = CLIENT["mac"], SERVER["mac"]
        if port == 53:
            up = Ether(src=cmac, dst=smac) / IP(src=CLIENT["ip"], dst=SERVER["ip"]) / UDP(sport=sport, dport=53)
            down = Ether(src=smac, dst=cmac) / IP(src=SERVER["ip"], dst=CLIENT["ip"]) / UDP(sport=53, dport=sport)
            frames += [up / Raw(DNS_QUERY), up / Raw(DNS_MX_QUERY), up / Raw(DNS_QUERY), down / Raw(DNS_RESPONSE)]
            continue
        if n == 15:
            up_ip, down_ip = IPv6(src="2001:db8::10", dst="2001:db8::20"), IPv6(src="2001:db8::20", dst="2001:db8::10")
        else:
            up_ip, down_ip = IP(src=CLIENT["ip"], dst=SERVER["ip"]), IP(src=SERVER["ip"], dst=CLIENT["ip"])
        up = lambda **tcp: Ether(src=cmac, dst=smac) / up_ip / TCP(sport=sport, dport=port, window=8192, **tcp)
        frames += [up(flags="S", seq=999),
                   Ether(src=smac, dst=cmac) / down_ip / TCP(sport=port, dport=sport, flags="SA", seq=4999, ack=1000),
                   up(flags="A", seq=1000, ack=5000)]
        seq = 1000
        for payload in payloads:
            frames.append(up(flags="PA", seq=seq, ack=5000) / Raw(payload))
            seq += len(payload)
    return frames


CMAC, SMAC = bytes.fromhex("02000000000a"), bytes.fromhex("020000000014")


def bench_mix(path, flows=20000):
    """240k frames in 20,000 TCP flows of 12 frames each: the handshake, one GET (over 50 hosts,
    a tenth of them addresses, which fixture F denies), 6 server frames of 1460 bytes and the FIN
    pair. Sources vary over 10.0.0.0/16 and the ports. Written with struct: scapy would take minutes."""
    rnd = random.Random(4711)
    hosts = ["site%d.example" % i for i in range(45)] + ["192.0.2.%d" % (100 + i) for i in range(5)]
    server = bytes([192, 0, 2, 20])

    def flow(n):
        client = bytes([10, 0, (n >> 8) & 0xFF, n & 0xFF])
        sport = 1024 + rnd.randrange(60000)
        get = ("GET /p%d HTTP/1.1\r\nHost: %s\r\nUser-Agent: bench\r\n\r\n" % (n, hosts[n % len(hosts)])).encode()
        return _http_flow(CMAC, SMAC, client, server, sport, get, b"x" * 1460)
    _write_flows(path, (flow(n) for n in range(flows)))


def _udp_frame(smac, dmac, src, dst, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0x4000, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", _csum(ip)) + ip[12:]
    return dmac + smac + b"\x08\x00" + ip + udp


def _tcp_exchange(client, server, sport, dport, turns):
    """One connection: the handshake, each turn (True for the client's) with the other side's ACK,
    and the FIN pair."""
    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01
    c, s = 1000, 5000
    frames = [_tcp_frame(CMAC, SMAC, client, server, sport, dport, SYN, c - 1, 0, b""),
              _tcp_frame(SMAC, CMAC, server, client, dport, sport, SYN | ACK, s - 1, c, b""),
              _tcp_frame(CMAC, SMAC, client, server, sport, dport, ACK, c, s, b"")]
    for from_client, payload in turns:
        if from_client:
            frames.append(_tcp_frame(CMAC, SMAC, client, server, sport, dport, PSH | ACK, c, s, payload))
            c += len(payload)
            frames.append(_tcp_frame(SMAC, CMAC, server, client, dport, sport, ACK, s, c, b""))
        else:
            frames.append(_tcp_frame(SMAC, CMAC, server, client, dport, sport, PSH | ACK, s, c, payload))
            s += len(payload)
            frames.append(_tcp_frame(CMAC, SMAC, client, server, sport, dport, ACK, c, s, b""))
    return frames + [_tcp_frame(CMAC, SMAC, client, server, sport, dport, FIN | ACK, c, s, b""),
                     _tcp_frame(SMAC, CMAC, server, client, dport, sport, FIN | ACK, s, c + 1, b"")]


def _dns_message(ident, name, qtype, answer=None):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"
    question = labels + struct.pack("!HH", qtype, 1)
    if answer is None:
        return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question
    record = b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 300, len(answer)) + answer
    return struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + record


def server_hello():
    body = b"\x03\x03" + bytes(range(32)) + b"\x00" + b"\x00\x2f" + b"\x00"
    handshake = b"\x02" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x03" + struct.pack("!H", len(handshake)) + handshake


def _rdp_request(user):
    cookie = b"Cookie: mstshash=" + user + b"\r\n"
    x224 = b"\xe0\x00\x00\x00\x00\x00" + cookie + b"\x01\x00\x08\x00\x03\x00\x00\x00"
    tpdu = bytes([len(x224)]) + x224
    return b"\x03\x00" + struct.pack("!H", 4 + len(tpdu)) + tpdu


def bench_detect(path, connections=20000):
    """20,000 connections of the detection comparison, with handshakes and both directions, from
    10.1.0.0/16 to 192.0.2.20: in turn HTTP with Host, TLS ClientHello with a server name and a
    ServerHello, DNS A and AAAA query and response (UDP), SSH banners, BitTorrent handshakes, IRC
    NICK/USER, SMTP EHLO and MAIL FROM, POP3 USER/PASS/STAT, IMAP tagged LOGIN, FTP USER/PASS/SYST,
    an RDP cookie, SOCKS 4, RTSP OPTIONS and SIP INVITE (UDP); every tenth connection carries
    random payloads to a port of no protocol. Written with struct."""
    rnd = random.Random(4712)
    server = bytes([192, 0, 2, 20])
    bt = b"\x13BitTorrent protocol" + bytes(8)

    kinds = [
        lambda n: (80, [(True, b"GET /p%d HTTP/1.1\r\nHost: site%d.example\r\nUser-Agent: bench\r\n\r\n" % (n, n % 50)),
                        (False, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")]),
        lambda n: (443, [(True, client_hello(b"tls%d.example" % (n % 50))), (False, server_hello())]),
        lambda n: ("dns", [(True, _dns_message(n & 0xFFFF, "n%d.example" % (n % 100), 1)),
                           (False, _dns_message(n & 0xFFFF, "n%d.example" % (n % 100), 1, bytes([10, 9, n & 255, 1])))]),
        lambda n: ("dns", [(True, _dns_message(n & 0xFFFF, "v%d.example" % (n % 100), 28)),
                           (False, _dns_message(n & 0xFFFF, "v%d.example" % (n % 100), 28, bytes(15) + b"\x01"))]),
        lambda n: (22, [(True, b"SSH-2.0-OpenSSH_9.2p1\r\n"), (False, b"SSH-2.0-OpenSSH_9.2p1 Debian\r\n")]),
        lambda n: (6881, [(True, bt + bytes(rnd.randrange(256) for _ in range(40))),
                          (False, bt + bytes(rnd.randrange(256) for _ in range(40)))]),
        lambda n: (6667, [(True, b"NICK u%d\r\nUSER u 0 * :u\r\n" % n), (False, b":irc.example 001 u :Welcome\r\n")]),
        lambda n: (25, [(False, b"220 mail.example ESMTP\r\n"), (True, b"EHLO c%d.example\r\n" % n),
                        (False, b"250 mail.example\r\n"), (True, b"MAIL FROM:<a%d@c.example>\r\n" % n)]),
        lambda n: (110, [(False, b"+OK ready\r\n"), (True, b"USER u%d\r\n" % n), (False, b"+OK\r\n"),
                         (True, b"PASS secret\r\n"), (False, b"+OK\r\n"), (True, b"STAT\r\n")]),
        lambda n: (143, [(False, b"* OK ready\r\n"), (True, b"a1 LOGIN u%d secret\r\n" % n)]),
        lambda n: (21, [(False, b"220 ftp ready\r\n"), (True, b"USER anonymous\r\n"), (False, b"331 ok\r\n"),
                        (True, b"PASS a@b.example\r\n"), (False, b"230 ok\r\n"), (True, b"SYST\r\n")]),
        lambda n: (3389, [(True, _rdp_request(b"user%d" % (n % 100)))]),
        lambda n: (1080, [(True, b"\x04\x01\x00\x50\xc0\x00\x02\x01u%d\x00" % (n % 100)),
                          (False, b"\x00\x5a\x00\x50\xc0\x00\x02\x01")]),
        lambda n: (554, [(True, b"OPTIONS rtsp://media.example/m%d RTSP/1.0\r\nCSeq: 1\r\n\r\n" % (n % 50)),
                         (False, b"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n")]),
        lambda n: ("sip", [(True, b"INVITE sip:b%d@voip.example SIP/2.0\r\nVia: SIP/2.0/UDP c.example;branch=z9hG4bK%d\r\n"
                                  b"CSeq: 1 INVITE\r\n\r\n" % (n % 50, n)),
                           (False, b"SIP/2.0 100 Trying\r\nCSeq: 1 INVITE\r\n\r\n")]),
    ]

    def connection(n):
        client = bytes([10, 1, (n >> 8) & 0xFF, n & 0xFF])
        sport = 1024 + rnd.randrange(60000)
        if n % 10 == 9:
            turns = [(True, bytes(rnd.randrange(256) for _ in range(200))),
                     (False, bytes(rnd.randrange(256) for _ in range(200)))]
            return _tcp_exchange(client, server, sport, 20000 + rnd.randrange(10000), turns)
        port, turns = kinds[(n - n // 10) % len(kinds)](n)
        if port in ("dns", "sip"):
            dport = 53 if port == "dns" else 5060
            return [_udp_frame(CMAC, SMAC, client, server, sport, dport, p) if up
                    else _udp_frame(SMAC, CMAC, server, client, dport, sport, p) for up, p in turns]
        return _tcp_exchange(client, server, sport, port, turns)
    _write_flows(path, (connection(n) for n in range(connections)))


def many_flows(path, flows=5400):
    """64,800 frames in 5,400 TCP flows of 12 frames each, as bench_mix lays them out, from
    192.0.2.10 (one source port a flow) to 192.0.2.20: every sixth flow asks for GET /d of
    denied.test (900 flows), the others for hosts of their own."""
    client, server = bytes([192, 0, 2, 10]), bytes([192, 0, 2, 20])

    def flow(n):
        target = ("/d", "denied.test") if n % 6 == 0 else ("/p%d" % n, "site%d.example" % n)
        get = ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: replay\r\n\r\n" % target).encode()
        return _http_flow(CMAC, SMAC, client, server, 2000 + n, get, b"x" * 200)
    _write_flows(path, (flow(n) for n in range(flows)))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if len(sys.argv) > 2 and sys.argv[2] == "bench":
        bench_mix(os.path.join(out, "bench_mix.pcap"))
        return
    if len(sys.argv) > 2 and sys.argv[2] == "bench_detect":
        bench_detect(os.path.join(out, "bench_detect.pcap"))
        return
    for name, frames in (("headers", headers()), ("mpls", mpls()), ("etherip", etherip()), ("frags", frags()),
                         ("deny_get", deny_get()), ("allow_get", allow_get()), ("hb", hb()),
                         ("sandvine", sandvine()), ("jumbo", jumbo())):
        wrpcap(os.path.join(out, name + ".pcap"), frames)
    wrpcap(os.path.join(out, "flows64.pcap"), flows64())
    wrpcap(os.path.join(out, "detect_mix.pcap"), detect_mix())
    many_flows(os.path.join(out, "many_flows.pcap"))
    with open(os.path.join(out, "stamp"), "w") as stamp:
        stamp.write("done\n")


if __name__ == "__main__":
    main()
