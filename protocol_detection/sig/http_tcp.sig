# The HTTP request signature: the request line (the method into http_cmd, the target into
# http_path), the header lines up to the empty line that completes it, the Host value into
# http_host and the media players named by the first word of the User-Agent value. Where the
# stand-alone signature's words and the union's tables differ, the union's tables hold: CR CR
# right after the version digit, every letter of a player word gated, the Host value's positions.
signature http tcp
id 6

# The rest of a line from inside it, up to and including the first CR LF; a bare LF never ends a
# line and CR CR LF does (the lines table's in-line positions).
define LINE_REST (([^0x0d] | 0x0d+ [^0x0d 0x0a])* 0x0d+ 0x0a)
# The same from just after an in-line CR.
define CR_REST (0x0d* (0x0a | [^0x0d 0x0a] LINE_REST))
# From just after the CR of an empty line: LF completes, CR is an in-line CR, anything else
# starts an ordinary line.
define EMPTY_CR_REST (0x0a complete(6) | 0x0d CR_REST | [^0x0d 0x0a] LINE_REST)

# The User-Agent checks: "User-Agent:", blanks, the player word in either case with each letter
# gated by its row; the sub-id is set on the byte after the word, whatever it is (a CR included).
define AGENT ('User-Agent:' 0x20+
    ( 'WINAMP'i guard(1) ([^0x0d] subid(1) LINE_REST | 0x0d subid(1) CR_REST)
    | 'ITUNES'i guard(2) ([^0x0d] subid(2) LINE_REST | 0x0d subid(2) CR_REST) ))

# The Host value's "value" position: every byte appended up to the CR, which ends the value.
define VALUE (([^0x0d] append(http_host))* 0x0d CR_REST)
# A "Host:" inside the value going on to a value: each byte appended; a byte that departs from
# the word is handled as in VALUE; out of the colon the text is emptied first.
define VALUE_HOST ('H' append(http_host)
    ( [^0x6f 0x0d] append(http_host) VALUE | 0x0d CR_REST
    | 'o' append(http_host)
      ( [^0x73 0x0d] append(http_host) VALUE | 0x0d CR_REST
      | 's' append(http_host)
        ( [^0x74 0x0d] append(http_host) VALUE | 0x0d CR_REST
        | 't' append(http_host)
          ( [^0x3a 0x0d] append(http_host) VALUE | 0x0d CR_REST
          | ':' append(http_host)
            ( [^0x09 0x20 0x0d] empty(http_host) append(http_host) VALUE
            | [0x09 0x20] empty(http_host) append(http_host) ([0x09 0x20] append(http_host))*
              [^0x09 0x20 0x0d] append(http_host) VALUE ) ) ) ) ))
# From a CR the value took ("value CR"): the value runs on over the line end. A continuation line
# that is itself "Host:" and a blank run or an empty value comes back here.
define VALUE_CR (
    ( 0x0a append(http_host) 'Host:' append(http_host)
      ( [0x09 0x20] empty(http_host) append(http_host) ([0x09 0x20] append(http_host))* 0x0d append(http_host)
      | 0x0d empty(http_host) append(http_host) ) )*
    ( 0x0d CR_REST
    | [^0x0a 0x0d] append(http_host) VALUE
    | 0x0a append(http_host)
      # "value line start": CR ends the value as an empty line would.
      ( 0x0d EMPTY_CR_REST
      | [^0x0d 0x48] append(http_host) VALUE
      | VALUE_HOST
      | AGENT ) ))

# A Host line at a line start: blanks after the colon skipped, a leading tab kept; a value that
# is empty or only blanks when its CR comes takes the CR and runs on.
define HOST_LINE ('Host:'
    ( ( 0x20 empty(http_host) 0x20* ( 0x09 append(http_host) ([0x09 0x20] append(http_host))* 0x0d append(http_host)
                                    | 0x0d append(http_host) )
      | 0x09 empty(http_host) append(http_host) ([0x09 0x20] append(http_host))* 0x0d append(http_host)
      | 0x0d empty(http_host) append(http_host) ) VALUE_CR
    | ( 0x20 empty(http_host) 0x20* ( 0x09 append(http_host) ([0x09 0x20] append(http_host))*
                                      [^0x09 0x20 0x0d] append(http_host)
                                    | [^0x09 0x20 0x0d] append(http_host) )
      | 0x09 empty(http_host) append(http_host) ([0x09 0x20] append(http_host))* [^0x09 0x20 0x0d] append(http_host)
      | [^0x09 0x20 0x0d] empty(http_host) append(http_host) ) VALUE ))

pattern
# The 29 methods, upper case only; each byte gated by the row and appended.
( 'BCOPY' | 'BDELETE' | 'BMOVE' | 'BPROPFIND' | 'BPROPPATCH' | 'CHECKOUT' | 'CONNECT' | 'COPY'
| 'DELETE' | 'GET' | 'HEAD' | 'LOCK' | 'MERGE' | 'MKACTIVITY' | 'MKCOL' | 'MOVE' | 'OPTIONS'
| 'POLL' | 'POST' | 'PROPFIND' | 'PROPPATCH' | 'PURGE' | 'PUT' | 'REPORT' | 'SEARCH'
| 'SUBSCRIBE' | 'TRACE' | 'UNLOCK' | 'UNSUBSCRIBE' ) guard(6) append(http_cmd)
# One blank, further blanks before the target skipped; the target is any byte but SP, CR and LF.
0x20 0x20* [^0x20 0x0d 0x0a]+ append(http_path)
# Blanks, then the version 1.0 or 1.1; from its digit on nothing rejects.
0x20+ 'HTTP/1.' [0x30 0x31]
# The rest of the request line: right after the digit a CR followed by another CR does not end it.
( 0x0d 0x0a | ([^0x0d] | 0x0d [^0x0a]) LINE_REST )
# The header lines; each empty line completes, and the lines go on being read after it.
( 0x0d 0x0a complete(6)
| ([^0x0d] | 0x0d+ [^0x0d 0x0a])+ 0x0d+ 0x0a
| 0x0d 0x0d+ 0x0a
| AGENT
| HOST_LINE )*
