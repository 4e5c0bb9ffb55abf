// Logins against a pop3 listener through Python's POP3 client (tests/fixtures/pop3_login.py).
#pragma once

#include <string>
#include <vector>

#include "qxtest.h"

namespace qxtest {

// One line per name/password pair ("welcome=… user=… pass=…"); stat asks STAT after each login.
// The client's output and errors go to files in scratch.
std::vector<std::string> pop3_logins(int port, const std::vector<std::string> &pairs, const TempDir &scratch,
                                     bool stat = false);
// The line of one login, "<none>" when the client printed nothing.
std::string pop3_login(int port, const std::string &name, const std::string &password, const TempDir &scratch);

}  // namespace qxtest
