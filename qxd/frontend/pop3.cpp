// POP3 login responder of the pop3 listener: USER keeps a name in the connection, PASS checks it
// with the password against the accounts (user class only), and every answer but the one to USER
// ends the reading side of the connection. One command per receive buffer: the responder never
// announces pipelining, so clients wait for each reply.
#include "pop3.h"

#include <string.h>
#include <sys/socket.h>

#include "connection.h"
#include "pop3_codec.h"
#include "userlogin.h"

namespace {

// POP3 logins are for user-class accounts only.
#define POP3_CLASS_MASK USERLOGIN_CLASS_USER

void pop3_reply(Connection *conn, const char *text)
{
    size_t len = strlen(text);
    if (conn->txbuf == nullptr || static_cast<ssize_t>(len) > conn->protocol.txbufsize)
        return;
    memcpy(conn->txbuf, text, len);
    conn->txbuflen = static_cast<ssize_t>(len);
}

// A command's argument, at most REQUEST_USERNAME_SIZE - 1 bytes, NUL-terminated in out.
void pop3_argument(const pop3_command &command, char *out)
{
    size_t len = command.argument_length;
    if (len > REQUEST_USERNAME_SIZE - 1)
        len = REQUEST_USERNAME_SIZE - 1;
    memcpy(out, command.argument, len);
    out[len] = '\0';
}

// Marks a connection whose final answer is written.
char pop3_finished;

// The final answer: nothing further is read from this client. Linux still queues bytes that
// arrive after SHUT_RD, so the mark keeps them from being answered.
void pop3_finish(Connection *conn, const char *text)
{
    pop3_reply(conn, text);
    shutdown(conn->sockid, SHUT_RD);
    conn->tag = &pop3_finished;
}

}  // namespace

void pop3_open(Connection *conn, QuorvexPolicy *)
{
    conn->username[0] = '\0';
    pop3_reply(conn, POP3_GREETING);
}

int pop3_process(Connection *conn)
{
    if (conn->tag == &pop3_finished) {
        // The final answer went out with the previous call: what the client sent after it ends
        // the connection unanswered.
        if (conn->rxbuf)
            explicit_bzero(conn->rxbuf, static_cast<size_t>(conn->rxbuflen));
        conn->rxbuftaken = conn->rxbuflen;
        request_conn_shutdown(conn, SHUT_RDWR);
        return 2;
    }
    pop3_command command =
        pop3_read_command(conn->rxbuf, conn->rxbuflen > 0 ? static_cast<size_t>(conn->rxbuflen) : 0);
    if (command.command == POP3_COMMAND_INCOMPLETE)
        return 2;
    if (command.command == POP3_COMMAND_USER) {
        pop3_argument(command, conn->username);
        pop3_reply(conn, POP3_OK);
        return 2;
    }
    if (command.command == POP3_COMMAND_PASS && conn->username[0] != '\0') {
        char password[REQUEST_USERNAME_SIZE];
        pop3_argument(command, password);
        int rc = userlogin_verify_account(conn->username, password, POP3_CLASS_MASK);
        explicit_bzero(password, sizeof(password));
        explicit_bzero(conn->rxbuf, static_cast<size_t>(conn->rxbuflen));
        pop3_finish(conn, rc == 0 ? POP3_OK : POP3_DENIED);
        return 2;
    }
    pop3_finish(conn, POP3_DENIED);
    return 2;
}

void pop3_close(Connection *)
{
}
