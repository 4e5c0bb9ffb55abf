# An HTTP request line and header lines, the method and target appended.
signature http tcp
id 6
pattern
('GET' | 'POST') guard(6) append(http_cmd) ' ' [^0x20 0x0d 0x0a]+ append(http_path) ' HTTP/1.' digit crlf
([^0x0d 0x0a]+ crlf)* crlf complete(6)
