# POP3, what the client sends: an opening, the login up to the "PASS " line, then a search for a
# command word anywhere, and the rest of its line. The search loop is gated, the words are not:
# a word under way when the flag is set finishes, but no new word can begin after that byte.
signature pop3 tcp
id 19
# A line end is one or more CRs and an LF; a lone LF is line content.
define EOL (0x0d+ 0x0a)
define LINE_REST (([^0x0d] | 0x0d+ [^0x0d 0x0a])* 0x0d+ 0x0a)
pattern
# The openings: "APOP" goes straight to the search; "USER", or "CAPA" CR LF "USER " (11 bytes
# exactly), to the login, which runs up to a line end followed by "PASS ". Every byte is gated.
( 'APOP' guard(19)
| ( 'USER' guard(19) | 'CAPA' guard(19) 0x0d guard(19) 0x0a guard(19) 'USER ' guard(19) )
  (any guard(19))* EOL guard(19) 'PASS ' guard(19) )
# The search: the words may begin anywhere, inside the PASS line or a longer word too.
(any guard(19))*
# RETR takes its digit directly or after one blank: clients send "RETR 1", and neither way of
# writing a retrieval may escape.
( 'CAPA' | 'STAT' | 'UIDL' | 'RETR' 0x20? digit )
# The LF ending the word's line completes, and every later line end completes again.
LINE_REST complete(19) (LINE_REST complete(19))*
