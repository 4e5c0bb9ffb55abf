# NNTP: one client command line, upper case, ended by exactly CR LF; every byte before the CR LF
# is gated by the row.
signature nntp tcp
id 22
pattern
( 'ARTICLE ' digit+ | 'CAPABILITIES' | 'MODE READER' | 'XOVER ' digit+ '-' digit+ ) guard(22)
0x0d 0x0a complete(22)
