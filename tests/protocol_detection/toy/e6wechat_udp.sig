signature e6wechat udp
id 40
pattern
0x02 any any complete(40)
