// Configuration module "auth": checks user names and passwords with copies of a site's program,
// one request line per check, and remembers accepted pairs for auth_cache_ttl seconds. Owns the
// list of copies, the argument vector and the remembered pairs (start-up to shutdown).
#include "auth.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <string>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config.h"
#include "qxlog.h"
#include "qxtime.h"
#include "rwlock.h"

namespace {

auth_settings auth_config = {nullptr, 5, 2, 168400, 1};
// Set while copies serve checks; request threads read it, loads and shutdown write it.
std::atomic<int> auth_enabled{0};

char **auth_argv = nullptr;
// Built at start-up and unchanged until shutdown: walked without a lock.
auth_child *auth_children_list = nullptr;

// Checks that found every copy busy wait here for one to be released.
std::mutex auth_free_lock;
std::condition_variable auth_free_cond;
unsigned long auth_released = 0;  // guarded by auth_free_lock

auth_cache *auth_cache_head = nullptr;  // guarded by auth_cache_rwl
rwlock_t auth_cache_rwl = RWL_INITIALIZER;

// Drawn once per process, so a remembered digest is worthless outside it.
unsigned char auth_salt[16];
std::once_flag auth_salt_once;

const extprog_texts auth_texts = {
    "Authentication Handler: Started\n",
    "Authentication Handler: Error starting program\n",
    QXLOG_ERROR,
    "auth_setup_handler: failed to fork auth_handler\n",
};

// 0, or 1 when no digest could be made.
int auth_digest(const char *password, unsigned char out[AUTH_DIGEST_SIZE])
{
    std::call_once(auth_salt_once, [] {
        if (RAND_bytes(auth_salt, sizeof auth_salt) != 1)
            qxlog_send(QXLOG_ERROR, "auth: could not draw a random salt\n");
    });
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int length = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, auth_salt, sizeof auth_salt) == 1 &&
              EVP_DigestUpdate(ctx, password, strlen(password)) == 1 && EVP_DigestFinal_ex(ctx, out, &length) == 1 &&
              length == AUTH_DIGEST_SIZE;
    EVP_MD_CTX_free(ctx);
    return ok ? 0 : 1;
}

void auth_cache_entry_free(auth_cache *entry)
{
    free(entry->username);
    OPENSSL_cleanse(entry->password, sizeof entry->password);
    delete entry;
}

void auth_release(auth_child *child)
{
    child->lock.unlock();
    {
        std::lock_guard<std::mutex> hold(auth_free_lock);
        auth_released++;
    }
    auth_free_cond.notify_all();
}

unsigned long auth_released_now(void)
{
    std::lock_guard<std::mutex> hold(auth_free_lock);
    return auth_released;
}

}  // namespace

// ---- Calls of the login checks ----

int auth_program_configured(void)
{
    return auth_enabled.load();
}

int auth_request(const char *username, const char *password)
{
    if (username == nullptr || password == nullptr)
        return AUTH_FAILURE;
    // A line end would make the program answer twice, and the surplus answer would decide the
    // next check on that copy; a blank in the name would shift the password.
    if (extprog_field_unsafe(username, 0) || strchr(username, ' ') != nullptr || extprog_field_unsafe(password, 0)) {
        qxlog_send(QXLOG_ERROR, "Authentication Request: refused a user name or password that cannot be sent\n");
        return AUTH_FAILURE;
    }
    if (auth_cache_lookup(username, password) == 0)
        return AUTH_SUCCESS;
    if (auth_module_lookup(username, password) != AUTH_SUCCESS)
        return AUTH_FAILURE;
    auth_cache_add(username, password);
    return AUTH_SUCCESS;
}

void auth_cache_free(void)
{
    auth_cache *list = nullptr;
    if (rwl_writelock(&auth_cache_rwl) != 0)
        return;
    list = auth_cache_head;
    auth_cache_head = nullptr;
    rwl_writeunlock(&auth_cache_rwl);
    while (list != nullptr) {
        auth_cache *next = list->next;
        auth_cache_entry_free(list);
        list = next;
    }
}

// ---- Module operations ----

int32_t auth_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    auth_settings read = {nullptr, 5, 2, 168400, 1};
    char *line = nullptr;
    if (config_parse_line(config, "auth_program", &line) == 0 && line != nullptr && line[0] != '\0')
        read.auth_program = line;
    else
        free(line);
    int value = 0;
    if (config_parse_int(config, "auth_children", &value) == 0)
        read.auth_children = value;
    if (config_parse_int(config, "auth_timeout", &value) == 0)
        read.auth_timeout = value;
    if (config_parse_sec(config, "auth_cache_ttl", &value) == 0)
        read.auth_cache_ttl = value;
    if (config_parse_int(config, "auth_respawn", &value) == 0)
        read.auth_respawn = value;
    free(auth_config.auth_program);
    auth_config = read;
    return auth_initialize() != 0 ? -1 : 0;
}

char *auth_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out, "auth_children %d\nauth_timeout %d\nauth_program %s\nauth_cache_ttl %d\nauth_respawn %d\n",
                 auth_config.auth_children, auth_config.auth_timeout,
                 auth_config.auth_program != nullptr ? auth_config.auth_program : "", auth_config.auth_cache_ttl,
                 auth_config.auth_respawn) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void auth_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    auth_terminate();
    free(auth_config.auth_program);
    auth_config.auth_program = nullptr;
}

// ---- Copies ----

int auth_initialize(void)
{
    if (auth_config.auth_program == nullptr || auth_config.auth_children <= 0) {
        qxlog_send(QXLOG_MESSAGE, "Authentication Disabled: no auth_program or auth_children is set to zero\n");
        return 0;
    }
    free(auth_argv);
    auth_argv = extprog_argv_split(auth_config.auth_program);
    if (auth_argv == nullptr) {
        qxlog_send(QXLOG_ERROR, "Authentication could not allocate data, failed to initialize.\n");
        return 2;
    }
    for (int i = 0; i < auth_config.auth_children; i++) {
        auth_child *child = new (std::nothrow) auth_child();
        if (child == nullptr) {
            qxlog_send(QXLOG_ERROR, "Authentication could not allocate data, failed to initialize.\n");
            return 2;
        }
        child->copy = {-1, -1, -1};
        extprog_start(&child->copy, auth_argv, &auth_texts);
        child->next = auth_children_list;
        auth_children_list = child;
    }
    auth_enabled.store(1);
    return 0;
}

void auth_terminate(void)
{
    auth_enabled.store(0);
    auth_child *children = auth_children_list;
    auth_children_list = nullptr;
    if (children != nullptr)
        qxlog_send(QXLOG_MESSAGE, "Authentication service stopping...\n");
    const bool any = children != nullptr;
    while (children != nullptr) {
        auth_child *next = children->next;
        extprog_stop(&children->copy);
        delete children;
        children = next;
    }
    auth_cache_free();
    free(auth_argv);
    auth_argv = nullptr;
    if (any)
        qxlog_send(QXLOG_MESSAGE, "Authentication service stopped successfully.\n");
}

int auth_program_check(auth_child *child, const char *username, const char *password)
{
    extprog_copy *copy = &child->copy;
    // An answer already waiting belongs to an earlier check that gave up on it: taking it for
    // this check's answer could accept any password.
    if (extprog_out_of_step(copy) != 0) {
        extprog_close(copy);
        return AUTH_ERROR;
    }
    size_t size = strlen(username) + strlen(password) + 3;
    if (size < 128)
        size = 128;
    std::string line;
    try {
        line.reserve(size);
        line.append(username).append(" ").append(password).append("\n");
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return AUTH_ERROR;
    }
    const int timeout_ms = auth_config.auth_timeout > 0 ? auth_config.auth_timeout * 1000 : 0;
    int sent = extprog_send(copy, line.data(), line.size(), timeout_ms);
    OPENSSL_cleanse(line.data(), line.size());
    if (sent != 0) {
        extprog_close(copy);
        return AUTH_ERROR;
    }
    std::string answer(size, '\0');
    ssize_t got = extprog_receive(copy, answer.data(), size - 1, timeout_ms);
    // End of file is a program that has gone, not a refusal.
    if (got <= 0) {
        extprog_close(copy);
        return AUTH_ERROR;
    }
    if (strncmp(answer.c_str(), "OK", 2) == 0) {
        qxlog_send(QXLOG_MESSAGE, "Authentication Request: %s OK\n", username);
        return AUTH_SUCCESS;
    }
    qxlog_send(QXLOG_ERROR, "Authentication Request: %s ERR\n", username);
    return AUTH_FAILURE;
}

int auth_module_lookup(const char *username, const char *password)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(auth_config.auth_timeout);
    int result = AUTH_ERROR;
    for (;;) {
        const unsigned long seen = auth_released_now();
        bool tried = false;
        for (auth_child *child = auth_children_list; child != nullptr && result == AUTH_ERROR; child = child->next) {
            if (!child->lock.try_lock())
                continue;
            tried = true;
            result = auth_program_check(child, username, password);
            if (result == AUTH_ERROR && auth_config.auth_respawn) {
                extprog_stop(&child->copy);
                extprog_start(&child->copy, auth_argv, &auth_texts);
                auth_release(child);
                continue;
            }
            auth_release(child);
            break;
        }
        if (result != AUTH_ERROR || std::chrono::steady_clock::now() >= deadline)
            break;
        if (tried) {
            std::this_thread::yield();
            continue;
        }
        // Every copy was busy: sleep until one is given back (or was, since the walk began).
        std::unique_lock<std::mutex> hold(auth_free_lock);
        auth_free_cond.wait_until(hold, deadline, [&] { return auth_released != seen; });
    }
    return result;
}

// ---- Remembered pairs ----

int auth_cache_lookup(const char *username, const char *password)
{
    unsigned char digest[AUTH_DIGEST_SIZE];
    int found = 1;
    if (auth_digest(password, digest) == 0 && rwl_readlock(&auth_cache_rwl) == 0) {
        const time_t now = current_time.load();
        for (auth_cache *entry = auth_cache_head; entry != nullptr; entry = entry->next) {
            if (now < entry->ttl && strcmp(entry->username, username) == 0 &&
                CRYPTO_memcmp(entry->password, digest, AUTH_DIGEST_SIZE) == 0) {
                found = 0;
                break;
            }
        }
        rwl_readunlock(&auth_cache_rwl);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    if (found == 0)
        qxlog_send(QXLOG_MESSAGE, "Authentication Request (cached): %s OK\n", username);
    else
        qxlog_send(QXLOG_ERROR, "Authentication Request (cached): %s ERR\n", username);
    return found;
}

int auth_cache_add(const char *username, const char *password)
{
    auth_cache *entry = new (std::nothrow) auth_cache();
    if (entry == nullptr)
        return 2;
    entry->username = strdup(username);
    if (entry->username == nullptr || auth_digest(password, entry->password) != 0) {
        auth_cache_entry_free(entry);
        return 2;
    }
    const time_t now = current_time.load();
    entry->ttl = now + auth_config.auth_cache_ttl;
    if (rwl_writelock(&auth_cache_rwl) != 0) {
        auth_cache_entry_free(entry);
        return 0;
    }
    qxlog_send(QXLOG_DEBUG, "auth_cache_add: adding entry username = %s\n", username);
    entry->next = auth_cache_head;
    auth_cache_head = entry;
    auth_cache *expired = nullptr;
    for (auth_cache **link = &entry->next; *link != nullptr;) {
        auth_cache *old = *link;
        if (old->ttl < now) {
            qxlog_send(QXLOG_DEBUG, "auth_cache_add: removing expired entry username = %s\n", old->username);
            *link = old->next;
            old->next = expired;
            expired = old;
        } else {
            link = &old->next;
        }
    }
    rwl_writeunlock(&auth_cache_rwl);
    while (expired != nullptr) {
        auth_cache *next = expired->next;
        auth_cache_entry_free(expired);
        expired = next;
    }
    return 0;
}
