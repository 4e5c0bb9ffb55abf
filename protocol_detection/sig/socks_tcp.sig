# SOCKS: a version 4 request whose user id begins with '$', or the header of a version 5 request.
# The flag is read on the command byte of both, not on the version byte. The version 5 header
# only leaves an accepting position without an id, which the next byte leaves: such a client is
# not classified, yet a call that ends on its address type answers 1.
signature socks tcp
id 35
pattern
( 0x04 [0x01-0x02] guard(35) any{6} '$' complete(35)
| 0x05 [0x01-0x03] guard(35) any [0x01 0x03 0x04] accept )
