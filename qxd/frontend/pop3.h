// POP3 login responder: the operations of the pop3 listener. A device signs a user in with the
// USER and PASS commands of RFC 1939 against the accounts of the policy server; nothing else is
// granted and nothing after the PASS answer is read. Owns no thread, socket or setting.
#pragma once

struct Connection;
struct QuorvexPolicy;

#define POP3_GREETING "+OK POP3 server ready\r\n"
#define POP3_OK "+OK\r\n"
#define POP3_DENIED "-ERR permission denied\r\n"

// Writes the greeting, which the connection manager sends right after the accept, and empties
// the connection's user name.
void pop3_open(Connection *conn, QuorvexPolicy *policy);
// Handles the one command line in the receive buffer; waits (writes nothing) until it holds a
// CR LF. Always 2.
int pop3_process(Connection *conn);
void pop3_close(Connection *conn);
