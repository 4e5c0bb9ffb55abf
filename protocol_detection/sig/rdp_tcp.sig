# RDP: a connection request, 03 (the flag read there only), ten bytes not examined, and the
# routing cookie's first thirteen bytes at offset 11, exactly as clients write them.
signature rdp tcp
id 27
pattern
0x03 guard(27) any{10} 'Cookie: mstsh' complete(27)
