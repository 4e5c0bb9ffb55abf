signature p1 tcp
id 52
pattern
0x16 any 'ab' complete(52)
