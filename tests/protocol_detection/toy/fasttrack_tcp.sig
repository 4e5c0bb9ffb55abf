# The FastTrack request: its guarded first three bytes, then the search for the client word.
signature fasttrack tcp
id 5
pattern
'GET' guard(5) ' /.hash=' any* 'Kazaa' complete(5)
