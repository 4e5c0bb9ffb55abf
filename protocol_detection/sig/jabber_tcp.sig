# Jabber: an optional XML declaration at offset 0, optional white space, then the stream tag.
# Only the tag's '<' and its thirteen letters read the flag: the white space and the declaration
# are followed whatever it holds and die at the tag when the row is off.
signature jabber tcp
id 20
define WS ([0x09 0x0a 0x0d 0x20])
# The name characters of an encoding after its first letter.
define NM ([0x2d 0x2e 0x30-0x39 0x41-0x5a 0x5f 0x61-0x7a])
define VERSION (0x22 digit '.' digit 0x22 | 0x27 digit '.' digit 0x27)
define ENCODING (WS+ 'encoding' WS* '=' WS* (0x22 alpha NM* 0x22 | 0x27 alpha NM* 0x27))
pattern
( '<?xml' WS+ 'version' WS* '=' WS* VERSION ENCODING? WS* '?>' )? WS* '<stream:stream' guard(20) complete(20)
