# TLS: a ClientHello record walked by its lengths to the server name, the first five bytes of an
# SSL 2.0 client hello, or a '1QTV0' hello whose tag table holds the name. The record and tag-table
# forms test row 13 on bytes 0-4, the SSL 2.0 form on bytes 3 and 4 only. Every byte of the walk
# after the random runs an action: it keeps the lengths as they pass (never reading behind the
# byte it is given), counts the bytes left before the record's or the extension block's end and
# passes over skipped fields for the whole union. The 20 extension slots are unrolled; the 20th
# completes without a name. A type is compared as a whole 16-bit value.
signature ssl tcp
id 13
# Bytes after the record's or block's last byte are never walked: the tick there stops it.
define TICK (any call(tick))
# The type, compared as a whole: 00 00 is server_name, any other value an extension to pass over.
define NAME_TYPE (0x00 call(tick) 0x00 call(tick))
define OTHER_TYPE (0x00 call(tick) [^0x00] call(tick) | [^0x00] call(tick) any call(tick))
# A server_name extension after its type: its length and the list length are not used, the name
# type must be 00, then the name length and the copy on the name's first byte.
define NAMED (TICK TICK TICK TICK (0x00 call(tick) | [^0x00] call(bad)) any call(hi) any call(nlen) any call(name) any*)
define NAMED20 (TICK TICK TICK TICK (0x00 call(tick) | [^0x00] call(bad)) any call(hi) any call(last))
# Any other extension after its type: the length, then its data passed over.
define SKIPPED (any call(hi) any call(ext))
define S20 (NAME_TYPE NAMED20 | OTHER_TYPE any call(hi) any call(last))
define S19 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S20)
define S18 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S19)
define S17 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S18)
define S16 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S17)
define S15 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S16)
define S14 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S15)
define S13 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S14)
define S12 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S13)
define S11 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S12)
define S10 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S11)
define S9 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S10)
define S8 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S9)
define S7 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S8)
define S6 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S7)
define S5 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S6)
define S4 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S5)
define S3 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S4)
define S2 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S3)
define S1 (NAME_TYPE NAMED | OTHER_TYPE SKIPPED S2)
pattern
( any any 0x01 (0x00 guard(13) 0x02 guard(13) | 0x03 guard(13) [0x00-0x03] guard(13)) complete(13)
| 0x16 guard(13) 0x03 guard(13) [0x00 0x01 0x03] guard(13) any guard(13) call(hi) any guard(13) call(record)
  0x01 any{3} 0x03 [0x00-0x03] any storeid(13) call(hello) any{31}
  any call(sid) any call(hi) any call(ciphers) any call(compression) any call(hi) any call(block) S1
| '1' guard(13) 'Q' guard(13) 'T' guard(13) 'V' guard(13) '0' guard(13) any{4} 'CHLO'
  any call(count0) any call(count1) any call(count2) any call(count3) any storeid(13) call(tags) any{6}
  any complete(13) )
