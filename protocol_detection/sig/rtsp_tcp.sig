# The RTSP request line: method, one blank, "rtsp://" (the scheme's letters in either case), the
# URL into rtsp_url (any byte but the blank, CR and LF included), one blank, the version and
# CR LF. Each byte of the method is gated by the row.
signature rtsp tcp
id 37
pattern
( 'ANNOUNCE' | 'DESCRIBE' | 'GET_PARAMETER' | 'OPTIONS' | 'PAUSE' | 'PLAY' | 'RECORD' | 'REDIRECT'
| 'SETUP' | 'SET_PARAMETER' | 'TEARDOWN' ) guard(37)
0x20 'rtsp'i '://' [^0x20]* append(rtsp_url) 0x20 'RTSP/' digit '.' digit 0x0d 0x0a complete(37)
