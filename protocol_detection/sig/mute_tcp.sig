# MUTE: the key line "AESKey: " or "PublicKey: " (its first word gated by the row) with lower-case
# hexadecimal digits and LF, the line "EndAESKey" or "EndPublicKey" and LF, then '$'.
signature mute tcp
id 21
define WORD ('AES' | 'Public')
pattern
WORD guard(21) 'Key: ' [0x30-0x39 0x61-0x66]* 0x0a 'End' WORD 'Key' 0x0a '$' complete(21)
