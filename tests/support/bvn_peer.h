// A test-side peer of the bvn listener: request builders of every version and a connection that
// reads answers complete by their structure.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "bvn_codec.h"
#include "qxtest.h"
#include "sockets.h"

namespace qxtest {

inline std::string b(std::initializer_list<int> bytes)
{
    std::string out;
    for (int c : bytes)
        out.push_back((char)c);
    return out;
}

inline std::string le32(int32_t v)
{
    uint32_t u = (uint32_t)v;
    return b({(int)(u & 0xff), (int)((u >> 8) & 0xff), (int)((u >> 16) & 0xff), (int)(u >> 24)});
}

inline std::string Q3(const std::string &id, const std::string &r, const std::string &u, int version = 103)
{
    return b({1, 0, version - 100}) + id + "\n" + r + u + "\n\n";
}

inline std::string Q2(const std::string &id, const std::string &u, int version = 102)
{
    std::string field = id.substr(0, 16);
    field.resize(16, '\0');
    return b({1, 0, version - 100}) + field + u + std::string(1, '\0');
}

inline const std::string R1 = b({1, 0, 0, 0});

// One connection to the listener.
class BvnClient {
public:
    explicit BvnClient(int port, const char *address = "127.0.0.1") : fd_(ipv4_socket(SOCK_STREAM, address, port)) {}
    // A connection to [::1]:port; fd() is -1 when it could not be made.
    static BvnClient ipv6_loopback(int port)
    {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
        return BvnClient(adopt{}, fd);
    }
    BvnClient(BvnClient &&other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) { other.fd_ = -1; }
    BvnClient(const BvnClient &) = delete;
    BvnClient &operator=(const BvnClient &) = delete;
    ~BvnClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool send(const std::string &bytes) { return send_text(fd_, bytes); }
    // Reads one answer of the version (complete by its structure), or what came before the wait
    // ran out or the peer closed.
    std::string answer(int version, int wait_ms = kEventWait * 1000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            size_t done = version == 101 ? (buf_.size() >= BVN_ANSWER101_SIZE ? BVN_ANSWER101_SIZE : 0)
                          : version == 0 ? (buf_.find('\n') == std::string::npos ? 0 : buf_.find('\n') + 1)
                                         : bvn_answer_complete(version, (const unsigned char *)buf_.data(), buf_.size());
            if (done > 0) {
                std::string out = buf_.substr(0, done);
                buf_.erase(0, done);
                return out;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !read_some(left)) {
                std::string out = buf_;
                buf_.clear();
                return out;
            }
        }
    }
    // True when nothing arrives within wait_ms.
    bool silent(int wait_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return buf_.empty() && poll(&p, 1, wait_ms) == 0;
    }
    bool ends() { return buf_.empty() && stream_ends(fd_, kEventWait * 1000); }
    int fd() const { return fd_; }

private:
    struct adopt {};
    BvnClient(adopt, int fd) : fd_(fd) {}
    bool read_some(int wait_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buf_.append(chunk, (size_t)n);
        return true;
    }
    int fd_;
    std::string buf_;
};

// The answer's ttl field read back (v102 at 260, v103/104 after the code byte).
inline int32_t ttl_of(const std::string &answer, size_t at)
{
    uint32_t u = 0;
    for (int i = 3; i >= 0; i--)
        u = (u << 8) | (unsigned char)answer[at + (size_t)i];
    return (int32_t)u;
}

}  // namespace qxtest
