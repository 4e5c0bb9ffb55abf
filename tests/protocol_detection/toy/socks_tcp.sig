# The SOCKS 5 shape: accepting after four bytes without an id, alive one byte more.
signature socks tcp
id 35
pattern
0x05 [0x01-0x03] any [0x01 0x03 0x04] accept any
