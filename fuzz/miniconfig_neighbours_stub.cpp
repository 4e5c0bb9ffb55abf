// The fuzz build holds only the foundation library, not the daemon: the wizard's neighbours that
// its default calls name are stood in here. The fuzz target installs calls of its own, so none
// of these runs.
#include "libwebdb.h"
#include "logger.h"
#include "userlogin.h"

int userlogin_verify_account_policy(QuorvexPolicy *, const char *, const char *, int)
{
    return 1;
}

void logger_flush(void) {}

libwebdb_env *libwebdb_env_init(const char *, ...)
{
    return nullptr;
}

void libwebdb_env_free(libwebdb_env *) {}

libwebdb_object *libwebdb_init(libwebdb_env *, const char *, ...)
{
    return nullptr;
}

int libwebdb_download(libwebdb_object *)
{
    return 1;
}

const char *libwebdb_error(libwebdb_object *)
{
    return "";
}

int libwebdb_has_error(libwebdb_object *)
{
    return 1;
}

int libwebdb_callback_refused(libwebdb_object *)
{
    return 0;
}

void libwebdb_free(libwebdb_object *) {}
