# A length-prefixed field that the whole union passes over, then "N".
signature skip tcp
id 50
pattern
0x16 any call(skip) 'N' complete(50)
