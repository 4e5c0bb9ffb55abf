# Resets on the byte where the others complete.
signature e6dnsr udp
id 45
pattern
0x02 any 0x03 call(reset)
