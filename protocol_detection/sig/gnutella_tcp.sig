# Gnutella: eight openings, every literal lower case. The row's flag is read on every byte, the
# completing ones and those after a completion too: a byte read with the flag set ends Gnutella,
# and a completed flow then stays final but completes no more.
signature gnutella tcp
id 14
define HEX ([0x30-0x39 0x61-0x66])
# An octet or port group begins with a digit from 1 to 9.
define GROUP ([0x31-0x39] digit{0,2})
pattern
( 'gnd' (0x01 | 0x02)? any{0,2} 0x01 complete(14)
| 'gnutella connect/' [0x30-0x32] '.' digit crlf complete(14)
# The searches never end by themselves; each later occurrence completes again.
| 'gnutella' any* 'content-type: application/x-gnutella' complete(14)
| 'get /uri-res/n2r?urn:sha1:' complete(14)
| 'get /' any* 'user-agent: ' ('bearshare' | 'gnotella' | 'gnucleus' | 'gtk-gnutella' | 'imesh' | 'limewire'
    | 'mactella') complete(14)
| 'get /' any* 'content-type: application/x-gnutella-packets' complete(14)
| 'giv ' digit* ':' HEX* '/' complete(14)
# The hexadecimal run may end in digits that the first octet takes over; each of the first four
# port digits completes.
| 'queue ' HEX* GROUP '.' GROUP '.' GROUP '.' GROUP ':' [0x31-0x39] complete(14) (digit complete(14)){0,3}
) guard(14)
