# Completes on a first byte 16.
signature c49 tcp
id 49
pattern
0x16 complete(49)
