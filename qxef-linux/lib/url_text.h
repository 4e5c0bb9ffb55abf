// Wire text inside report URLs: control bytes and the space become "%HH", so a URL made from
// packet bytes stays one line in the policy engine, the logs and the URL queue.
#pragma once

#include <stddef.h>

// Bytes the escaped form of text[0, length) takes.
size_t url_text_escaped_len(const char *text, size_t length);
// Writes the escaped form, whole characters only, into at most room bytes (no NUL); returns the
// bytes written. *taken (may be null) receives the source bytes consumed.
size_t url_text_escape(char *out, size_t room, const char *text, size_t length, size_t *taken);
