# A start byte 02 at offset 0 or 1 and an end byte 03 that closes its datagram.
signature qq udp
id 36
pattern
(0x02 guard(36) | any 0x02 guard(36))           # a refused 02 at offset 0 is read again at offset 1
any                                             # the free byte
(any* 0x03 last complete(36))+                  # each datagram ending in 03 completes
