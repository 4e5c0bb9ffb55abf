# The type byte: 03 appends and completes, 01 (A) appends and goes on, any other resets.
signature e6dns udp
id 45
pattern
0x02 any (0x03 append(dns_name) complete(45) | 0x01 append(dns_name) any* 0xff complete(45) | [^0x01 0x03] call(reset))
