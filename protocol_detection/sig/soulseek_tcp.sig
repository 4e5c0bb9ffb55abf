# Soulseek: "C" (gated), a 01 within the next four bytes and a 05 within four bytes after a 01;
# every 05 inside a window completes.
signature soulseek tcp
id 28
pattern
'C' guard(28) any{0,3} 0x01 any{0,3} 0x05 complete(28)
