# FTP, what the client sends: the USER line, lines skipped up to one that begins "PASS", then
# lines skipped up to one that begins with a command word. Only the four bytes of "USER" are
# gated; a word counts only at a line start, so a line gets no second try.
signature ftp tcp
id 11
# Line content: a CR run not followed by LF is content, so a word cut by CR starts a line end.
define CONTENT ([^0x0d] | 0x0d+ [^0x0d 0x0a])
define EOL (0x0d+ 0x0a)
# The eleven words, each exactly as written.
define WORD ('CWD' | 'OPTS' | 'opts' | 'PASV' | 'PORT' | 'PWD' | 'SITE HELP' | 'site help' | 'SYST' | 'syst'
    | 'TYPE A')
pattern
'USER' guard(11) CONTENT* EOL
(CONTENT* EOL)*
# No blank is needed after "PASS".
'PASS' CONTENT* EOL
(CONTENT* EOL)*
# Completes on the word's last byte, whatever follows; each later word at a line start again.
WORD complete(11)
(CONTENT* EOL (WORD complete(11))?)*
