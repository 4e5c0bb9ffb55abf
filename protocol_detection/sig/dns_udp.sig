# A DNS message with one question; the name and the A and AAAA answers go to dns_name.
signature dns udp
id 45
pattern
any any                                         # identifier
[0x00-0x17 0x20-0x2f 0x80-0x97 0xa0-0xaf]       # opcode 0, 1, 2, 4 or 5
[0x00-0x0a 0x10-0x1a 0x20-0x2a 0x30-0x3a 0x80-0x8a 0x90-0x9a 0xa0-0xaa 0xb0-0xba]  # Z clear, RCODE <= 10
0x00 guard(45) 0x01 guard(45)                   # one question
any call(dns_count_high) any call(dns_count_low) # the answer count, kept as its bytes pass
any{4}
[0x01-0xff] call(dns_name_start)                # a name that is not empty
[^0x00]* 0x00 call(dns_question)                # the name read again label by label
any call(dns_type) any call(dns_type_deferred)  # A or AAAA, else a reset
any any call(dns_answers)                       # the class, then the answer walk
(any complete(45))+                             # after the walk; and every later byte again
