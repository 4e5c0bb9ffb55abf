// Wizard URLs from any browser: the three steps of the first-setup wizard must answer with a URL
// that begins with the request's resource part, or with none, whatever the query holds. The
// account check, the master's download, the threads and the exec are stubbed; "{S}" in the input
// stands for the newest session token, so configurations and waiting pages reach their checks.
// The first byte steers the stubs: bit 0 refuses the login, bit 1 fails the master's check,
// bit 2 refuses thread starts, bits 3-4 pick the account classes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "actionlist_actions.h"
#include "miniconfig.h"

namespace {

uint8_t fuzz_flags = 0;
std::string fuzz_error;
std::vector<std::pair<void *(*)(void *), void *>> fuzz_threads;

const miniconfig_calls fuzz_calls = {
    [](QuorvexPolicy *, const char *, const char *, int) { return fuzz_flags & 1 ? 1 : 0; },
    [](const char *, const char *, const char *, std::string *error) {
        if (!(fuzz_flags & 2))
            return 0;
        *error = fuzz_error;
        return 1;
    },
    [](void *(*proc)(void *), void *arg) {
        if (fuzz_flags & 4)
            return 1;
        fuzz_threads.emplace_back(proc, arg);
        return 0;
    },
    [] {},
    [](char *const argv[]) {
        if (!argv[0] || !argv[1])
            abort();
    },
    [](const char *) { return fuzz_flags & 32 ? 0 : 1; },
};

void check_answer(char *answer, const std::string &url)
{
    if (!answer)
        return;
    size_t resource = url.find('?');
    std::string head = url.substr(0, resource);
    if (strncmp(answer, head.c_str(), head.size()) != 0)
        abort();
    const char *rest = answer + head.size();
    if (*rest != '\0' && *rest != '?')
        abort();
    free(answer);
}

void run_threads()
{
    while (!fuzz_threads.empty()) {
        auto t = fuzz_threads.front();
        fuzz_threads.erase(fuzz_threads.begin());
        t.first(t.second);
    }
}

std::string with_session(std::string text, const std::string &session)
{
    for (size_t at = text.find("{S}"); at != std::string::npos; at = text.find("{S}", at + session.size()))
        text.replace(at, 3, session);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    miniconfig_set_calls(&fuzz_calls);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    miniconfig_reset();
    fuzz_flags = 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    fuzz_error = text.substr(0, 64);
    const int classes[] = {1, 3, 7, 0};

    // A session to refer to.
    char *login = miniconfig_process_credentials("http://s.test/mc?username=u&password=p", "C", 1, nullptr);
    std::string session;
    if (login) {
        const char *at = strstr(login, "session=");
        session = at ? std::string(at + 8, strcspn(at + 8, "&")) : "";
        free(login);
    }
    fuzz_flags = data[0];
    std::string url = with_session(text, session);
    check_answer(miniconfig_process_credentials(url.c_str(), "C", classes[(fuzz_flags >> 3) & 3], nullptr), url);
    check_answer(miniconfig_process_configuration(url.c_str(), "C"), url);
    run_threads();
    check_answer(miniconfig_check_waiting(url.c_str(), "C"), url);
    check_answer(miniconfig_check_waiting(url.c_str(), "C"), url);
    run_threads();
    miniconfig_reset();
    return 0;
}
