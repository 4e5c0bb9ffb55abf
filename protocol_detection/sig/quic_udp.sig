# A client hello of the 'Q' versions; the server-name tag's value goes to quic_server_name.
signature quic udp
id 43
pattern
[0x08 0x09 0x0c 0x0d] guard(43)                 # public flags with the 8-byte connection id
any* 'Q' any{3}                                 # the version
any* 0xa0 any{3} 'CHLO'                         # a stream frame holding the hello
any call(quic_count_low) any call(quic_count_high) # the tag count, kept as its bytes pass
0x00 call(quic_count) 0x00 accept               # zero padding: the count is stored on its first byte,
                                                # and a datagram ending here leaves the walk to the next
any call(quic_walk)                             # the tag table: walked, then completion
(any complete(43))*                             # every later byte completes again, with no walk
