# BitTorrent: the handshake's length byte 19 (gated) and the protocol name.
signature bittorrent tcp
id 15
pattern
0x13 guard(15) 'BitTorrent protocol' complete(15)
