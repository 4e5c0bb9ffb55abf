// Copies of a site's own program joined to the daemon by two pipes, shared by the external group
// program ("groupexternal") and the external authentication program ("auth"): the argument
// vector of a program line, starting and stopping one copy, and one request/answer exchange.
// Each copy is used by one thread at a time; nothing here takes a lock.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// One running copy. A closed descriptor is -1.
typedef struct extprog_copy {
    int to_app;       // the daemon writes requests here (the program's standard input)
    int app_to_auth;  // the daemon reads answers here (the program's standard output)
    pid_t pid;        // -1 when none
} extprog_copy;

// The log lines of one program kind.
typedef struct extprog_texts {
    const char *started;      // message log, for each copy whose program runs
    const char *exec_failed;  // when the program could not be executed
    int exec_failed_type;     // QXLOG_* of exec_failed
    const char *fork_failed;  // error log, when no process could be made
} extprog_texts;

// The program line split at every blank into a null-ended vector; the vector and its texts are
// one allocation (free() it). Null for no line or no memory.
char **extprog_argv_split(const char *line);

// Starts the program for copy (whose descriptors must be closed): 0 once the process exists
// (started or not, as the log says), 2 when the pipes or the process could not be made. The
// process keeps only its standard descriptors, default signal dispositions and an empty mask,
// and is not waited for: the worker ignores SIGCHLD, so the system reaps it.
int extprog_start(extprog_copy *copy, char *const *argv, const extprog_texts *texts);
// SIGTERM to the process, then both pipe ends closed.
void extprog_stop(extprog_copy *copy);
// Closes the daemon's pipe ends (the copy can no longer be asked).
void extprog_close(extprog_copy *copy);

// 1 when the answer pipe holds bytes nobody asked for, or its end: the copy is out of step with
// its requests (or gone) and must not be asked. 0 when quiet; -1 when the copy is closed.
int extprog_out_of_step(const extprog_copy *copy);
// Writes all of text, waiting at most timeout_ms for the pipe to take it: 0, 1 on time-out,
// -1 on a write error or a closed copy.
int extprog_send(extprog_copy *copy, const char *text, size_t length, int timeout_ms);
// Waits at most timeout_ms for the answer and reads once, at most size - 1 bytes, NUL-ended:
// the byte count (above 0), 0 at end of file, -1 on a read error, -2 on time-out.
ssize_t extprog_receive(extprog_copy *copy, char *buffer, size_t size, int timeout_ms);

// 1 when text holds a line end (CR or LF), which would make one request two; with strict also
// a blank or any other control byte. A C text cannot hold NUL.
int extprog_field_unsafe(const char *text, int strict);
