// The cases of the hand-over that a frame which came alone after a capture thread's wait makes
// to a sleeping worker, for the network and the policy processor's tests alike, and the mark a
// capture thread sets for such a frame, for one scope of the test's thread.
#pragma once

#include "packet_thread.h"

namespace qxtest {

struct AloneCase {
    const char *what;
    bool alone;        // the caller marks its item as come alone
    bool worker_busy;  // the worker holds an earlier item meanwhile
    bool here;         // the item is handled on the calling thread, before the call returns
};

inline constexpr AloneCase kAloneCases[] = {
    {"alone, the worker asleep", true, false, true},
    {"with more behind it, the worker asleep", false, false, false},
    {"alone, the worker holding an earlier one", true, true, false},
};

class Alone {
public:
    explicit Alone(bool alone) { packet_thread_alone = alone; }
    ~Alone() { packet_thread_alone = false; }
    Alone(const Alone &) = delete;
    Alone &operator=(const Alone &) = delete;
};

}  // namespace qxtest
