# Direct Connect: "$key", "$lock" or "$mynick" in lower case and a blank, every byte gated.
signature directconnect tcp
id 30
pattern
('$' ('key' | 'lock' | 'mynick') ' ' complete(30)) guard(30)
