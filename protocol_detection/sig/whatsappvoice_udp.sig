# WhatsApp voice: 00 03, eighteen free bytes, 40 00 00 and one more; ungated.
signature whatsappvoice udp
id 42
pattern
0x00 0x03 any{18} 0x40 0x00 0x00 any complete(42)
