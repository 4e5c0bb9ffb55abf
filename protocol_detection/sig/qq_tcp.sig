# QQ over TCP: a start byte 02 at offset 0 or 1 (each read with the flag; a refused 02 at offset 0
# counts as the byte before a start at offset 1), a free byte, then every call whose last byte is
# 03 completes. Once started nothing ends it.
signature qq tcp
id 36
pattern
(0x02 guard(36) | any 0x02 guard(36))
any
(any* 0x03 last complete(36))+
