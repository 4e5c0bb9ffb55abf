# Ventrilo: a fixed 16-byte opening whose offset 4 may hold anything; the flag is read on the
# first byte only.
signature ventrilo tcp
id 24
pattern
0x00 guard(24) 'T' 0xaa 'V' any 0xcf 0x9f 0xaf 'q' 0xc6 0xc0 0xfe 0xeb 0xb5 'a/' complete(24)
