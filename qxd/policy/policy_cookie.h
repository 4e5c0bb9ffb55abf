// The codec of the login portal's "quorvex=" cookie: the user name, optionally XORed with a key
// text or Blowfish-CBC encrypted, then Base64 and URL encoding. The mode and key material come
// from module "policy" at start-up; afterwards the codec is read-only and any thread may use it.
#pragma once

// Encoded and decoded forms never exceed buffers of this many bytes.
#define POLICY_COOKIE_BUFSIZE 2048

// Takes the mode and key material of policy_config (start-up, before any request thread runs).
// A mode whose key material is missing or unusable leaves the codec off: encoding and decoding
// then give null.
void policy_cookie_setup(void);
// Wipes the key material the codec keeps.
void policy_cookie_clear(void);
// 1 when the build supplies a mode-1 key for configurations without one, else 0.
int policy_cookie_fallback_key(void);

// New cookie value (caller frees), or null for a null text, a codec without key material or a
// failed allocation. A mode other than 0, 1 and 2 returns a plain copy.
char *policy_encode_cookie(const char *text);
// The user name of the first length bytes of a cookie value as a new text, or null.
char *policy_decode_cookie(const char *cookie, int length);
// policy_decode_cookie, and null unless the portal redirect is on and the name is an acceptable
// user name. Without the portal nobody issues these cookies, so none may name a user.
char *policy_decode_cookie_username(const char *cookie, int length);
