# The 2-byte-length SSL hello: two length bytes, then the guarded type and version.
signature ssl2 tcp
id 13
pattern
any any (0x01 (0x00 0x02 | 0x03 [0x00-0x03])) guard(13) complete(13)
