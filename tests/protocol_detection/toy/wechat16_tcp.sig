# A fixed 16-byte header whose last byte completes only as the call's last byte.
signature wechat16 tcp
id 40
pattern
any{15} any last complete(40)
