# Ares: five fixed bytes, the first gated.
signature ares tcp
id 26
pattern
0x03 guard(26) 'Z' 0x06 0x06 0x05 complete(26)
