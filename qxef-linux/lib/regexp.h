// The regular-expression engine of the layer-7 patterns: a small backtracking matcher over a
// compiled node program. Reentrant: each compilation and each match keeps its work state to
// itself; a match writes its positions into the compiled expression, so one expression is
// matched by one thread at a time.
#pragma once

#define NSUBEXP 10

struct qx_regexp {
    const char *startp[NSUBEXP];  // slot 0 the whole match, 1 to 9 the groups
    const char *endp[NSUBEXP];
    char regstart;           // the byte every match begins with, or 0
    char reganch;            // 1: anchored at the beginning
    const char *regmust;     // a literal every match contains (inside program), or null
    int regmlen;
    unsigned long exhausted;  // matches given up when their step budget ran out
    char regfirst_valid;      // 1: every match begins with a byte of regfirst (none is empty)
    unsigned char regfirst[32];
    char program[];
};

// A new expression (free with free()), or null after printing the reason. *patternsize (may be
// null) receives the size of the compiled object.
qx_regexp *qx_regcomp(const char *exp, int *patternsize);
// 1 when the expression matches somewhere in the NUL-terminated string, else 0. A match that
// would take more steps than the string's budget is given up as no match and counted.
int qx_regexec(qx_regexp *prog, const char *string);
// Prints "ERROR: <3>Regexp: <message>".
void qx_regerror(const char *message);
