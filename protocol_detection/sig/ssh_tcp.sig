# SSH: the identification line's prefix, all capitals or all lower case (the flag read on those
# three bytes), a major version 1 or 2, a dot and one digit.
signature ssh tcp
id 12
pattern
( 'SSH' | 'ssh' ) guard(12) '-' [0x31-0x32] '.' digit complete(12)
