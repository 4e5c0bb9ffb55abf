# The FastTrack file request: "GET" gated by the row, blanks, "/.hash=", then a search of the rest
# of the flow for the client word, which completes on its last "a".
signature fasttrack tcp
id 5
pattern
'GET' guard(5) 0x20+ '/.hash=' any* 'Kazaa' complete(5)
