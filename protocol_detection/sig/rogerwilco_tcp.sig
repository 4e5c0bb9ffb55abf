# Roger Wilco: the query key '\gamename\rogerwilco\'. The flag is read on every one of its bytes,
# the completing one too; once complete nothing is read any more.
signature rogerwilco tcp
id 23
pattern
( 0x5c 'gamename' 0x5c 'rogerwilco' ) guard(23) 0x5c guard(23) complete(23)
