signature p2 tcp
id 51
pattern
0x16 any 'cQ' complete(51)
