// The user-name rule of the group-client modules, compiled once for the process.
#include "groupclient_username.h"

#include <regex.h>

#include <mutex>

#include "qxlog.h"

namespace {

// A POSIX basic expression: inside the brackets the backslash is an allowed character.
const char kUsernamePattern[] = "^[#+@_.A-Za-z0-9|\\'=-]*$";

regex_t username_regex;
bool username_regex_ready = false;
std::once_flag username_regex_once;

void groupclient_username_compile(void)
{
    int rc = regcomp(&username_regex, kUsernamePattern, 0);
    if (rc != 0) {
        qxlog_send(QXLOG_ERROR, "groupclient: could not compile the user name expression (%d)\n", rc);
        return;
    }
    username_regex_ready = true;
}

}  // namespace

int groupclient_module_groupclient_validate_username(const char *name)
{
    if (name == nullptr)
        return 0;
    std::call_once(username_regex_once, groupclient_username_compile);
    // Without the expression no name can be vouched for.
    if (!username_regex_ready)
        return 1;
    return regexec(&username_regex, name, 0, nullptr, 0) == 0 ? 0 : 1;
}
