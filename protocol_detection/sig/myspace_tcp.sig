# MySpace: '\login2\' at offset 0 (the flag read on those eight bytes), later '\username\', later
# '\response\'. Each key has backslashes of its own, so a backslash that ends one key never opens
# the next. Every later '\response\' completes again; the search that found one goes on over its
# bytes, so its closing backslash may open the next.
signature myspace tcp
id 25
pattern
( 0x5c 'login2' 0x5c ) guard(25) any* 0x5c 'username' 0x5c (any* 0x5c 'response' 0x5c complete(25))+
