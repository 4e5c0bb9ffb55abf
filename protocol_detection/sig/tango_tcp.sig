# Tango, ungated: markers at fixed offsets from the flow's first byte, arbitrary bytes elsewhere.
# TANGO at offset 7, "ANDROID_" or "IOS_iphone" and 5 or 6 at 12; after 00 00 00 47 the second
# pair also at 16, after 00 00 00 F4 TANGO also at 11. The four-byte prefixes complete only as
# the call's last byte, and open their own markers either way.
signature tango tcp
id 38
define MARK ('ANDROID_' | 'IOS_iphone' [0x35 0x36])
pattern
( any{7} 'TANGO' complete(38)
| any{12} MARK complete(38)
| 0x00 0x00 0x00 [0x47 0xf4] last complete(38)
| 0x00 0x00 0x00 0x47 any{12} MARK complete(38)
| 0x00 0x00 0x00 0xf4 any{7} 'TANGO' complete(38) )
