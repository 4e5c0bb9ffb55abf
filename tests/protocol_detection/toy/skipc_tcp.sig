# The same field, carried into the next call when it runs past the call's end.
signature skipc tcp
id 50
pattern
0x16 any call(skip_carried) 'N' complete(50)
