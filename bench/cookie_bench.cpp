// The login portal's cookie codec: one encode followed by one decode of a 16-byte user name per
// mode (plain Base64, XOR, Blowfish-CBC). Decoding runs on every raw HTTP request that carries
// the cookie.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "policy.h"
#include "policy_cookie.h"

namespace {

void cookie_mode(int mode)
{
    policy_config.policy_auth_cookie_encryption = mode;
    policy_config.policy_auth_cookie_encryption_key = mode == 2 ? "00112233445566778899aabbccddeeff" : "portal-key";
    policy_config.policy_auth_cookie_encryption_iv = "0102030405060708";
    policy_config.policy_auth_redirect_enabled = 1;
    policy_cookie_setup();
}

void BM_CookieEncodeDecode(benchmark::State &state)
{
    cookie_mode(static_cast<int>(state.range(0)));
    const char name[] = "carol.smith@corp";  // 16 bytes
    for (auto _ : state) {
        char *cookie = policy_encode_cookie(name);
        char *back = policy_decode_cookie(cookie, cookie ? static_cast<int>(strlen(cookie)) : 0);
        if (back == nullptr || strcmp(back, name) != 0) {
            state.SkipWithError("round trip failed");
            free(cookie);
            free(back);
            break;
        }
        benchmark::DoNotOptimize(back);
        free(cookie);
        free(back);
    }
}
BENCHMARK(BM_CookieEncodeDecode)->Arg(0)->Arg(1)->Arg(2);

void BM_CookieDecodeUsername(benchmark::State &state)
{
    cookie_mode(static_cast<int>(state.range(0)));
    char *cookie = policy_encode_cookie("carol.smith@corp");
    const int len = static_cast<int>(strlen(cookie));
    for (auto _ : state) {
        char *name = policy_decode_cookie_username(cookie, len);
        benchmark::DoNotOptimize(name);
        free(name);
    }
    free(cookie);
}
BENCHMARK(BM_CookieDecodeUsername)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
