# The POP3 shape: a guarded opening, the wait for the login lines, unguarded command tokens.
signature pop3 tcp
id 19
pattern
'USER' guard(19) ' ' [^0x0d 0x0a]* crlf
'PASS ' guard(19) [^0x0d 0x0a]* crlf
('STAT' | 'RETR' '1') crlf complete(19)
