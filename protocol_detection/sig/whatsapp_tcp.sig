# WhatsApp, ungated: "ED", 00, 01.
signature whatsapp tcp
id 41
pattern
'ED' 0x00 0x01 complete(41)
