# IRC, the client's registration: "NICK" then "USER" anywhere later, or "USER" then "NICK".
# Every byte is gated, the completing byte and those after a completion too: a byte read with the
# flag set ends IRC for good, and after a completion the state stays final.
signature irc tcp
id 10
pattern
( 'NICK' guard(10) ((any guard(10))* 'USER' guard(10) complete(10))+
| 'USER' guard(10) ((any guard(10))* 'NICK' guard(10) complete(10))+ )
