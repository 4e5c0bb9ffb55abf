// Watching a connected socket for the peer (the code under test) to close it.
#pragma once

#include <chrono>

#include "qxtest.h"

namespace qxtest {

// True when the peer closed the connection (end of data or reset) within seconds.
bool closed_by_server(int fd, int seconds = kEventWait);

// Seconds from since until the peer closed the connection, waiting up to seconds; negative when
// data came instead or it stayed open. A lower bound on the result holds however busy the
// machine is: load only makes the close come later.
double seconds_until_closed(int fd, std::chrono::steady_clock::time_point since, int seconds = kEventWait);

}  // namespace qxtest
