# Searches forever: alive on every byte until its word.
signature search tcp
id 61
pattern
any* 'zqzq' complete(61)
