# Yahoo Messenger: a magic word (offsets 0 to 3, gated by the row), then 'L', 'T' or 'W' somewhere
# in offsets 4 to 11; each such byte up to offset 11 completes.
signature yahoo tcp
id 8
pattern
( 'YMSG' | 'YHOO' | 'YPNS' ) guard(8) any{0,7} [0x4c 0x54 0x57] complete(8)
