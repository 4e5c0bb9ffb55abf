// Copies of an external program over pipes: start (fork and execv, the outcome learnt through a
// close-on-exec status pipe), stop, and the request/answer exchange with time-outs.
#include "extprog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "qxlog.h"

namespace {

// A descriptor at 3 or above, close-on-exec: the standard descriptors stay free for dup2 in the
// child. -1 (the original closed) on failure.
int extprog_lift(int fd)
{
    if (fd >= 3)
        return fd;
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return lifted;
}

// A close-on-exec pipe with both ends at 3 or above: 0, or -1 with nothing left open.
int extprog_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    fds[0] = extprog_lift(fds[0]);
    fds[1] = extprog_lift(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0)
        return 0;
    if (fds[0] >= 0)
        close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
    return -1;
}

void extprog_close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The child between fork and exec: async-signal-safe calls only (another thread of the daemon
// may have held any lock at the fork). A failed exec reports its errno on status and ends with 0.
[[noreturn]] void extprog_child(int in_fd, int out_fd, int status_fd, int max_fd, char *const *argv)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // All three ends are at 3 or above, so these cannot overwrite one another.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) {
        int err = errno;
        ssize_t ignored = write(status_fd, &err, sizeof err);
        (void)ignored;
        _exit(0);
    }
    // Nothing of the daemon's but 0-2 may reach the program: listeners, connections, logs and
    // other copies' pipes. The status pipe is already close-on-exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= max_fd; fd++)
            if (fd != status_fd)
                close(fd);
    }
    execv(argv[0], argv);
    int err = errno;
    ssize_t ignored = write(status_fd, &err, sizeof err);
    (void)ignored;
    _exit(0);
}

// Milliseconds left until deadline (CLOCK_MONOTONIC), at least 0.
int extprog_left_ms(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

timespec extprog_deadline(int timeout_ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += timeout_ms / 1000;
    t.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// poll on one descriptor until an event or the deadline: the revents, 0 on time-out, -1 on error.
int extprog_wait(int fd, short events, const timespec &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, extprog_left_ms(deadline));
        if (n > 0)
            return p.revents;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

}  // namespace

char **extprog_argv_split(const char *line)
{
    if (line == nullptr)
        return nullptr;
    size_t length = strlen(line);
    size_t words = 1;
    for (size_t i = 0; i < length; i++)
        if (line[i] == ' ')
            words++;
    // The vector, then the text it points into.
    size_t vector_size = (words + 1) * sizeof(char *);
    char **argv = static_cast<char **>(malloc(vector_size + length + 1));
    if (argv == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(argv) + vector_size;
    memcpy(text, line, length + 1);
    size_t n = 0;
    argv[n++] = text;
    for (char *c = text; *c != '\0'; c++) {
        if (*c == ' ') {
            *c = '\0';
            argv[n++] = c + 1;
        }
    }
    argv[n] = nullptr;
    return argv;
}

int extprog_start(extprog_copy *copy, char *const *argv, const extprog_texts *texts)
{
    int to_app[2], app_to_auth[2], status[2];
    if (argv == nullptr || argv[0] == nullptr || extprog_pipe(to_app) != 0)
        return 2;
    if (extprog_pipe(app_to_auth) != 0) {
        close(to_app[0]);
        close(to_app[1]);
        return 2;
    }
    if (extprog_pipe(status) != 0) {
        for (int fd : {to_app[0], to_app[1], app_to_auth[0], app_to_auth[1]})
            close(fd);
        return 2;
    }
    struct rlimit limit {};
    int max_fd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(limit.rlim_cur > 65536 ? 65536 : limit.rlim_cur)
                     : 65536;

    // No daemon handler may run in the child before it restores the defaults.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = fork();
    if (pid == 0)
        extprog_child(to_app[0], app_to_auth[1], status[1], max_fd, argv);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    close(to_app[0]);
    close(app_to_auth[1]);
    close(status[1]);
    if (pid < 0) {
        qxlog_send(QXLOG_ERROR, "%s", texts->fork_failed);
        close(to_app[1]);
        close(app_to_auth[0]);
        close(status[0]);
        return 2;
    }
    // End of file: the exec succeeded and closed the status pipe; bytes: it failed.
    int err = 0;
    ssize_t got;
    do {
        got = read(status[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(status[0]);

    // Requests are written without blocking, so a program that stops reading cannot hang a thread.
    fcntl(to_app[1], F_SETFL, fcntl(to_app[1], F_GETFL) | O_NONBLOCK);
    copy->to_app = to_app[1];
    copy->app_to_auth = app_to_auth[0];
    if (got > 0) {
        copy->pid = -1;  // already ended
        qxlog_send(texts->exec_failed_type, "%s", texts->exec_failed);
    } else {
        copy->pid = pid;
        qxlog_send(QXLOG_MESSAGE, "%s", texts->started);
    }
    return 0;
}

void extprog_stop(extprog_copy *copy)
{
    if (copy->pid > 0) {
        kill(copy->pid, SIGTERM);
        copy->pid = -1;
    }
    extprog_close(copy);
}

void extprog_close(extprog_copy *copy)
{
    extprog_close_fd(&copy->to_app);
    extprog_close_fd(&copy->app_to_auth);
}

int extprog_out_of_step(const extprog_copy *copy)
{
    if (copy->app_to_auth < 0 || copy->to_app < 0)
        return -1;
    pollfd p{copy->app_to_auth, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return 1;
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

int extprog_send(extprog_copy *copy, const char *text, size_t length, int timeout_ms)
{
    if (copy->to_app < 0)
        return -1;
    const timespec deadline = extprog_deadline(timeout_ms);
    size_t done = 0;
    while (done < length) {
        int events = extprog_wait(copy->to_app, POLLOUT, deadline);
        if (events == 0)
            return 1;
        if (events < 0 || (events & (POLLERR | POLLNVAL)) != 0)
            return -1;
        ssize_t n = write(copy->to_app, text + done, length - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

ssize_t extprog_receive(extprog_copy *copy, char *buffer, size_t size, int timeout_ms)
{
    if (copy->app_to_auth < 0 || size < 2)
        return -1;
    const timespec deadline = extprog_deadline(timeout_ms);
    int events = extprog_wait(copy->app_to_auth, POLLIN, deadline);
    if (events == 0)
        return -2;
    if (events < 0 || (events & POLLNVAL) != 0)
        return -1;
    ssize_t n;
    do {
        n = read(copy->app_to_auth, buffer, size - 1);
    } while (n < 0 && errno == EINTR);
    buffer[n > 0 ? n : 0] = '\0';
    return n;
}

int extprog_field_unsafe(const char *text, int strict)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; c++) {
        if (*c == '\r' || *c == '\n')
            return 1;
        if (strict && (*c <= ' ' || *c == 0x7f))
            return 1;
    }
    return 0;
}
