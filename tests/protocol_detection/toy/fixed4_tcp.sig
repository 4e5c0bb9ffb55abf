# A fixed four-byte word.
signature fixed4 tcp
id 71
pattern
'abcd' complete(71)
