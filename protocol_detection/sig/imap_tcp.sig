# IMAP, the client's first command line: a tag of one to five bytes, one blank (the only byte
# gated by the row), a command word in any letter case, then CR LF at once or, for the words with
# arguments, one blank, argument bytes and CR LF. It completes once per run.
signature imap tcp
id 18
# Tag bytes: everything but NUL, LF, blank, '"', '%', apostrophe to '+', backslash, 'r' and '{';
# CR is a tag byte, as the union's tables have it.
define TAG ([^0x00 0x0a 0x20 0x22 0x25 0x27-0x2b 0x5c 0x72 0x7b])
pattern
TAG{1,5} 0x20 guard(18)
# LOGOUT needs its blank like the four argument words; the first CR ends the arguments and an LF
# must follow it.
( ( 'AUTHENTICATE'i | 'EXAMINE'i | 'LOGIN'i | 'LOGOUT'i | 'SELECT'i ) 0x20 [^0x00 0x0a 0x0d]*
| 'CAPABILITY'i | 'NOOP'i | 'STARTTLS'i ) 0x0d 0x0a complete(18)
