# A search loop between two fixed words (the IRC example of the instant-messaging signatures).
signature nick tcp
id 10
member irc_tcp
pattern
'NICK' any* 'USER' complete(10)
