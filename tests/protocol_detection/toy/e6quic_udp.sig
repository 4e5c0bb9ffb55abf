# UDP toys meeting on the third byte of 02 xx 03.
signature e6quic udp
id 43
pattern
0x02 any 0x03 complete(43)
