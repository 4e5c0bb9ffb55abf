# Completes on its third byte; its continuation appends every later byte.
signature c3 tcp
id 70
pattern
'abc' append(http_path) complete(70) (any append(http_path))*
