# A SIP request of three methods, up to the version digit.
signature sip udp
id 44
pattern
('CANCEL' | 'INVITE' | 'REGISTER') guard(44)
any* 'sip' any* 'SIP/' [0x30-0x32] complete(44)
