# H.323: a TPKT header (03 00 and a length that is not checked), then a count byte c at offset 4
# and c bytes; the last of them completes. The count is a chain of positions, one per value.
# A count of 08 also completes at once on a 00 at offset 5, and its eight bytes still run on to
# complete once more at offset 12; a count of 0F needs 02 or 05 at offset 20. The flag is read on
# the first byte only.
signature h323 tcp
id 31
pattern
0x03 guard(31) 0x00 any{2}
( 0x01 any complete(31)
| 0x02 any{2} complete(31)
| 0x03 any{3} complete(31)
| 0x04 any{4} complete(31)
| 0x05 any{5} complete(31)
| 0x06 any{6} complete(31)
| 0x07 any{7} complete(31)
| 0x08 any{8} complete(31)
| 0x08 0x00 complete(31)
| 0x09 any{9} complete(31)
| 0x0a any{10} complete(31)
| 0x0b any{11} complete(31)
| 0x0c any{12} complete(31)
| 0x0d any{13} complete(31)
| 0x0e any{14} complete(31)
| 0x0f any{15} [0x02 0x05] complete(31) )
