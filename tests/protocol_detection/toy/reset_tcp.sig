# Asks for the state to be reset on an "R" at the first byte.
signature reset tcp
id 72
pattern
'R' call(reset)
