// The POP3 responder on a socket pair: once its final answer is written, whatever the client
// sends after it is never answered and ends the connection, however the bytes are timed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pop3.h"
#include "request.h"

namespace {

class Pop3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        conn_ = request_conn_init(1, request_protocol_find("pop3"));
        ASSERT_NE(conn_, nullptr);
        conn_->sockid = fds_[0];
    }
    void TearDown() override
    {
        if (conn_)
            request_conn_free(conn_);
        close(fds_[1]);
    }
    // One call with these bytes received; the reply it wrote, which is then taken away as the
    // connection manager does once it is sent.
    std::string call(const std::string &bytes)
    {
        memcpy(conn_->rxbuf, bytes.data(), bytes.size());
        conn_->rxbuflen = (ssize_t)bytes.size();
        conn_->rxbuf[conn_->rxbuflen] = 0;
        conn_->rxbuftaken = -1;
        pop3_process(conn_);
        std::string reply(conn_->txbuf, (size_t)conn_->txbuflen);
        conn_->txbuflen = 0;
        return reply;
    }
    bool peer_sees_end() const
    {
        struct pollfd p = {fds_[1], POLLIN, 0};
        char byte;
        return poll(&p, 1, 0) == 1 && recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
    int fds_[2] = {-1, -1};
    Connection *conn_ = nullptr;
};

TEST_F(Pop3, BytesAfterTheFinalAnswerEndTheConnectionUnanswered)
{
    pop3_open(conn_, nullptr);
    EXPECT_EQ(std::string(conn_->txbuf, (size_t)conn_->txbuflen), POP3_GREETING);
    conn_->txbuflen = 0;
    EXPECT_EQ(call("QUIT\r\n"), POP3_DENIED);
    EXPECT_FALSE(peer_sees_end());
    // A command that reached the socket after the answer: no second answer, all of it taken.
    EXPECT_EQ(call("STAT\r\n"), "");
    EXPECT_EQ(conn_->rxbuftaken, 6);
    EXPECT_TRUE(peer_sees_end());
}

}  // namespace
