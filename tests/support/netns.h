// Runs test code in a forked child, optionally inside a fresh network namespace of its own
// (loopback up, set up by shell commands), so tests can make interfaces and open sockets
// without touching the machine's own network, or inside a private mount namespace, so tests
// can mount over system paths. GoogleTest assertions do not cross the fork:
// the body reports through its exit status (ChildChecks helps).
//
//   auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] { ...; return checks.status(); });
//   QXTEST_EXPECT_CHILD_PASSED(r);
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qxtest {

struct ChildResult {
    enum class Kind {
        ran,           // the body ran and exited; status is its exit status
        no_namespace,  // the namespace could not be created (message starts "cannot create namespace")
        setup_failed,  // a setup command failed (message names it)
        crashed,       // the child died by a signal or before reporting
    };
    Kind kind = Kind::crashed;
    int status = -1;
    std::string message;

    bool ran() const { return kind == Kind::ran; }
    // Namespaces or the interfaces the setup needs cannot be made here: skip, do not fail.
    bool unavailable() const { return kind == Kind::no_namespace || kind == Kind::setup_failed; }
};

// A veth pair d0/d1 with 192.0.2.7/24 on d0, d0 up (d1 stays down, so nothing answers there).
extern const std::vector<std::string> netns_veth_setup;
// A veth pair d0/d1, both up, 192.0.2.7/24 on d0, for captures on d1 of what is sent on d0.
// IPv6 is off before the pair is made: fresh interfaces would send MLD and neighbour and router
// solicitations into the captures.
extern const std::vector<std::string> netns_veth_wire_setup;

// Forks; the child enters a new network and mount namespace (a new user namespace too when the
// process lacks the privilege for plain ones; the body may mount a private tmpfs), brings "lo" up, runs each setup command with /bin/sh,
// then the body, and exits with the body's result (0..255).
ChildResult run_in_netns(const std::vector<std::string> &setup_commands, const std::function<int()> &body);

// Forks; the child enters a private mount namespace (every mount made private, so nothing it
// mounts reaches the machine), runs each setup command with /bin/sh, then the body. Needs the
// privilege to create the namespace: otherwise the result is no_namespace.
ChildResult run_in_mountns(const std::vector<std::string> &setup_commands, const std::function<int()> &body);

// Forks and runs the body in the child without a new namespace, for code that changes
// process-wide state (standard descriptors, signal dispositions).
ChildResult run_in_child(const std::function<int()> &body);

// Collects failed checks in a child and turns them into an exit status; each failure is
// written to standard error, which the parent's test output shows.
class ChildChecks {
public:
    void expect(bool ok, const std::string &what);
    template <typename A, typename B>
    void expect_eq(const A &actual, const B &expected, const std::string &what)
    {
        if (actual == expected) {
            expect(true, what);
            return;
        }
        std::ostringstream out;
        out << what << ": got '" << actual << "', want '" << expected << "'";
        expect(false, out.str());
    }
    int failures() const { return failures_; }
    int status() const { return failures_ == 0 ? 0 : 1; }

private:
    int failures_ = 0;
};

}  // namespace qxtest

// The parent's side of a child run: skips where the namespace or its set-up cannot be had here,
// otherwise the body must have run and exited 0. A macro, since GTEST_SKIP and ASSERT_TRUE return
// from the test itself.
#define QXTEST_EXPECT_CHILD_PASSED(result)                           \
    do {                                                             \
        const ::qxtest::ChildResult qxtest_child_ = (result);        \
        if (qxtest_child_.unavailable())                             \
            GTEST_SKIP() << qxtest_child_.message;                   \
        ASSERT_TRUE(qxtest_child_.ran()) << qxtest_child_.message;   \
        EXPECT_EQ(qxtest_child_.status, 0);                          \
    } while (0)
