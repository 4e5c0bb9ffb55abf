# The QQ shape: 02 at offset 0 or 1 under the row's guard, then a 03 that completes only as the
# call's last byte; a 03 inside a payload is one more byte of the search.
signature qq tcp
id 36
pattern
(0x02 guard(36) | any 0x02 guard(36)) any any* 0x03 last complete(36)
