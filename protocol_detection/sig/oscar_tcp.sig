# OSCAR: the 8-byte header of a login frame on channel 1, gated on its first byte; the sequence
# number at offsets 2 and 3 is any two bytes.
signature oscar tcp
id 9
pattern
0x2a guard(9) 0x01 any any 0x0c 0x01 0x80 0x03 complete(9)
