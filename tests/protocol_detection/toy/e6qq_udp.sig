signature e6qq udp
id 36
pattern
(0x02 guard(36) | any 0x02 guard(36)) any any* 0x03 last complete(36)
