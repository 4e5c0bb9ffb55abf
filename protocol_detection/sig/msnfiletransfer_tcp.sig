# MSN file transfer: "ver" and two blanks (offsets 0 to 4, gated by the row), printable bytes
# ending in "msnftp" CR LF, the line "ver msnftp" CR LF, then "usr"; lower case only. Once
# complete nothing more happens on the flow.
signature msnfiletransfer tcp
id 32
pattern
'ver  ' guard(32) [0x20-0x7e]* 'msnftp' 0x0d 0x0a 'ver msnftp' 0x0d 0x0a 'usr' complete(32)
