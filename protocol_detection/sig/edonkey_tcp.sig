# eDonkey: a marker byte, gated, then a search of the rest of the flow for 03 01 0F 36 12 and a
# marker or 03 01. The search goes on after a completion, and a closing 03 01 opens the next key.
signature edonkey tcp
id 16
define MARKER ([0xc5 0xd4 0xe3 0xe5])
pattern
MARKER guard(16) any* 0x03 0x01 0x0f 0x36 0x12 (MARKER | 0x03 0x01) complete(16)
