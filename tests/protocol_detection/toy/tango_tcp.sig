# Tango's fixed-offset markers.
signature tango tcp
id 38
pattern
(any{7} 'TANGO' | any{12} ('ANDROID_' | 'IOS_iphone' [0x35 0x36])) complete(38)
