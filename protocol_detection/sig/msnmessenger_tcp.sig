# MSN Messenger: "VER " (gated by the row), a version number without a leading zero, " MSNP" and
# a digit 1 to 9; then a search for "CVR" or "USR", each of which completes on its R.
signature msnmessenger tcp
id 7
pattern
'VER ' guard(7) [0x31-0x39] digit* ' MSNP' [0x31-0x39] any* ( 'CVR' | 'USR' ) complete(7)
