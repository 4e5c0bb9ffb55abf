// Client-filter configuration download.
#include "vantor_getconfig.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "file_buffer.h"
#include "qxlog.h"

namespace {

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a whole file: its text (free()) and length, or null.
char *read_text(const char *path, size_t *length)
{
    size_t size = 0;
    char *text = file_read_all_size(path, &size);
    if (!text)
        return nullptr;
    // The status size may be stale for a file being rewritten; the NUL written by the reader
    // bounds the text either way.
    *length = strnlen(text, size);
    return text;
}

}  // namespace

int vantor_getconfig_brand_ok(const char *brand)
{
    if (!brand || !brand[0] || brand[0] == '.')
        return 0;
    size_t n = 0;
    for (; brand[n]; n++) {
        char c = brand[n];
        if (!is_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-')
            return 0;
        if (n >= 63)
            return 0;
    }
    return 1;
}

int vantor_getconfig_locale_ok(const char *locale)
{
    if (!locale)
        return 0;
    size_t n = 0;
    while (is_letter(locale[n]))
        n++;
    if (n < 2 || n > 3)
        return 0;
    if (locale[n] == 0)
        return 1;
    return locale[n] == '_' && is_letter(locale[n + 1]) && is_letter(locale[n + 2]) && locale[n + 3] == 0;
}

void vantor_getconfig_config_filename(const char *locale, const char *brand, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (!locale || !locale[0])
        locale = VANTOR_GETCONFIG_DEFAULT_LOCALE;
    snprintf(buffer, size, VANTOR_GETCONFIG_DIR "%s/config.%s.conf", brand ? brand : "", locale);
}

void vantor_getconfig_protocol_filename(const char *locale, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    if (!locale || !locale[0])
        locale = VANTOR_GETCONFIG_DEFAULT_LOCALE;
    snprintf(buffer, size, VANTOR_GETCONFIG_DIR "protocol.%s.conf", locale);
}

char *vantor_getconfig_generate_digest(const char *config, size_t config_len, const char *protocol,
                                       size_t protocol_len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) {
        qxlog_memory_error();
        return nullptr;
    }
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, config ? config : "", config ? config_len : 0) == 1 &&
              EVP_DigestUpdate(ctx, protocol ? protocol : "", protocol ? protocol_len : 0) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != 16)
        return nullptr;
    char *line = static_cast<char *>(malloc(2 * 16 + 2));
    if (!line) {
        qxlog_memory_error();
        return nullptr;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; i++) {
        line[2 * i] = hex[digest[i] >> 4];
        line[2 * i + 1] = hex[digest[i] & 15];
    }
    line[32] = '\n';
    line[33] = 0;
    return line;
}

char *vantor_getconfig(const char *locale, const char *version)
{
    if (!locale)
        locale = "";
    if (!version)
        version = "";
    const char *dash = strchr(version, '-');
    std::string brand = dash ? std::string(dash + 1) : std::string(version);
    // The brand and locale come from the agent; only names that stay inside the client-filter
    // directory go into a path. An empty brand means that directory itself.
    bool brand_usable = brand.empty() || vantor_getconfig_brand_ok(brand.c_str());
    bool locale_usable = !locale[0] || vantor_getconfig_locale_ok(locale);
    if (!dash || !brand_usable || !locale_usable)
        qxlog_send(QXLOG_ERROR,
                   "Vantor: Client Filter getconfig called with invalid information.  Language = '%s' Version = '%s'\n",
                   locale, version);
    const char *use_locale = locale_usable ? locale : "";

    char name[VANTOR_GETCONFIG_FILENAME_SIZE] = {};
    size_t config_len = 0;
    char *config = nullptr;
    if (brand_usable) {
        vantor_getconfig_config_filename(use_locale, brand.c_str(), name, sizeof(name));
        config = read_text(name, &config_len);
    }
    if (!config) {
        vantor_getconfig_config_filename(use_locale, "global", name, sizeof(name));
        config = read_text(name, &config_len);
    }
    if (!config) {
        vantor_getconfig_config_filename(use_locale, nullptr, name, sizeof(name));
        config = read_text(name, &config_len);
    }
    if (!config && brand_usable) {
        vantor_getconfig_config_filename(VANTOR_GETCONFIG_DEFAULT_LOCALE, brand.c_str(), name, sizeof(name));
        config = read_text(name, &config_len);
    }
    if (!config) {
        qxlog_send(QXLOG_ERROR, "Vantor: error opening client filter config file %s\n", name);
        return nullptr;
    }

    size_t protocol_len = 0;
    vantor_getconfig_protocol_filename(use_locale, name, sizeof(name));
    char *protocol = read_text(name, &protocol_len);
    if (!protocol) {
        vantor_getconfig_protocol_filename(VANTOR_GETCONFIG_DEFAULT_LOCALE, name, sizeof(name));
        protocol = read_text(name, &protocol_len);
    }
    if (!protocol) {
        qxlog_send(QXLOG_ERROR, "Vantor: Error opening client filter protocols file %s\n", name);
        free(config);
        return nullptr;
    }

    char *digest = vantor_getconfig_generate_digest(config, config_len, protocol, protocol_len);
    char *result = nullptr;
    if (digest) {
        static const char version_line[] = "version: 0.0.1\n";
        size_t version_len = sizeof(version_line) - 1;
        size_t digest_len = strlen(digest);
        result = static_cast<char *>(malloc(version_len + digest_len + config_len + protocol_len + 1));
        if (result) {
            char *p = result;
            memcpy(p, version_line, version_len);
            p += version_len;
            memcpy(p, digest, digest_len);
            p += digest_len;
            memcpy(p, config, config_len);
            p += config_len;
            memcpy(p, protocol, protocol_len);
            p += protocol_len;
            *p = 0;
        } else {
            qxlog_memory_error();
        }
    }
    free(digest);
    free(config);
    free(protocol);
    return result;
}
