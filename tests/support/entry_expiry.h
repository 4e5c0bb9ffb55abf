// Expiry cases for list entries that expire only when 0 < ttl < current_time (digest,
// extension and keyword entries), and a guard that sets the shared clock for one test.
#pragma once

#include <ctime>
#include <vector>

#include "qxtime.h"

namespace qxtest {

struct EntryExpiryCase {
    const char *name;
    time_t now;   // current_time during the check
    time_t ttl;   // the entry's absolute expiry
    int expired;  // 1 when the entry must be skipped
};

inline const std::vector<EntryExpiryCase> &entry_expiry_cases()
{
    static const time_t now = 1700000000;
    static const time_t after_2038 = 4102444800;  // 2100-01-01, beyond a signed 32-bit count
    static const std::vector<EntryExpiryCase> cases = {
        {"never (0)", now, 0, 0},
        {"never (-1)", now, -1, 0},
        {"one second before now", now, now - 1, 1},
        {"in its expiry second", now, now, 0},
        {"one second later", now, now + 1, 0},
        {"long past", now, 1, 1},
        {"after 2038, clock before it", now, after_2038, 0},
        {"after 2038, clock in its second", after_2038, after_2038, 0},
        {"after 2038, clock one second past", after_2038 + 1, after_2038, 1},
        {"just past 2^31, clock past it", 2147483748, 2147483648, 1},
    };
    return cases;
}

// Sets current_time and puts the old value back at the end of the scope.
class ClockGuard {
public:
    explicit ClockGuard(time_t now) : saved_(current_time.load()) { current_time.store(now); }
    ~ClockGuard() { current_time.store(saved_); }
    ClockGuard(const ClockGuard &) = delete;
    ClockGuard &operator=(const ClockGuard &) = delete;
    void set(time_t now) { current_time.store(now); }

private:
    time_t saved_;
};

}  // namespace qxtest
