# SMTP: the client's first command word (its four bytes gated by the row), then a search across
# lines for "FROM:" or "RCPT TO:" and the rest of that line, completing on its CR LF; after that
# every further CR LF completes again. Upper case only.
signature smtp tcp
id 17
# Up to and including the first CR LF: a CR not followed by LF is an ordinary byte.
define LINE_REST (([^0x0d] | 0x0d+ [^0x0d 0x0a])* 0x0d+ 0x0a)
pattern
( 'EHLO' | 'HELO' | 'MAIL' ) guard(17) any* ( 'FROM:' | 'RCPT TO:' ) LINE_REST complete(17)
( LINE_REST complete(17) )*
