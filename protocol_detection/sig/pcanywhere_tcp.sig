# pcAnywhere: four 00 bytes, each read with the flag, then 'o' 06 FE.
signature pcanywhere tcp
id 29
pattern
0x00{4} guard(29) 'o' 0x06 0xfe complete(29)
