# Napster: the login (two header bytes, nick, password, port, a quoted client string and the
# link type) and the file transfer request. The row's flag is read on every byte of both forms,
# after a completion too; a completed flow stays final when the flag ends it.
signature napster tcp
id 33
define PRINT ([0x21-0x7e])
define TEXT ([0x09 0x20-0x7e])
pattern
# The client string may hold quotes and blanks: it ends at the first quote, blank and digit, and
# that digit goes on as text, so each later quote, blank and digit completes again. A link type
# "10" completes on the "1" and again on its "0".
( any [0x02 0x06] PRINT+ ' ' PRINT+ ' ' digit{1,5} ' ' 0x22 TEXT+ 0x22 ' ' (digit complete(33) | '1' '0' complete(33))
# The transfer form: a quote may open the nick only; a later one opens the file name. After the
# closing quote every further quote completes again.
| '1' ('get' | 'send') PRINT [0x21 0x23-0x7e]* 0x22 TEXT [0x09 0x20 0x21 0x23-0x7e]* 0x22 complete(33)
  ([0x09 0x20 0x21 0x23-0x7e]* 0x22 complete(33))*
) guard(33)
