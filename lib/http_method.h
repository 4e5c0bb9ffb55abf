// The HTTP request method and the policy event type that requests carry through the daemon, with
// their conversions between text and number.
#pragma once

typedef enum {
    HTTP_NONE = 0,
    HTTP_GET,
    HTTP_POST,
    HTTP_PUT,
    HTTP_HEAD,
    HTTP_CONNECT,
    HTTP_TRACE,
    HTTP_PURGE,
    HTTP_OPTIONS,
    HTTP_DELETE,
    HTTP_PROPFIND,
    HTTP_PROPPATCH,
    HTTP_MKCOL,
    HTTP_COPY,
    HTTP_MOVE,
    HTTP_LOCK,
    HTTP_UNLOCK,
    HTTP_BMOVE,
    HTTP_BDELETE,
    HTTP_BPROPFIND,
    HTTP_BPROPPATCH,
    HTTP_BCOPY,
    HTTP_SEARCH,
    HTTP_SUBSCRIBE,
    HTTP_UNSUBSCRIBE,
    HTTP_POLL,
    HTTP_REPORT,
    HTTP_MKACTIVITY,
    HTTP_CHECKOUT,
    HTTP_MERGE,
    HTTP_PATCH,
    HTTP_NOTIFY,
    HTTP_ACL,
    HTTP_BASELINE_CONTROL,
    HTTP_BIND,
    HTTP_CHECKIN,
    HTTP_LABEL,
    HTTP_LINK,
    HTTP_MKCALENDAR,
    HTTP_MKREDIRECTREF,
    HTTP_MKWORKSPACE,
    HTTP_ORDERPATCH,
    HTTP_REBIND,
    HTTP_UNBIND,
    HTTP_UNCHECKOUT,
    HTTP_UNLINK,
    HTTP_UPDATE,
    HTTP_UPDATEREDIRECTREF,
    HTTP_VERSION_CONTROL,
    HTTP_OTHER,
    HTTP_ENUM_END
} _method_t;

// Names that are printed: 0 to HTTP_METHODS_MAX_INDEX.
#define HTTP_METHODS_NUM 49
#define HTTP_METHODS_MAX_INDEX 48

// A row of the per-letter lookup tables; a table ends with a row whose `len` is 0.
typedef struct _methods {
    const char *name;
    int len;
    _method_t method;
} _methods;

// Names by value, HTTP_NONE to HTTP_OTHER.
extern const char *const http_method_names[HTTP_ENUM_END];

// The method the text begins with (the name must be followed by a non-letter; case matters);
// HTTP_OTHER when none, or for NULL.
_method_t http_method_atoe(const char *text);
// The method's name for 0 to HTTP_METHODS_MAX_INDEX, "UNKNOWN" for any other value.
const char *http_method_etoa(_method_t method);

#define PREQ_POLICY 0
#define PREQ_BANDWIDTH 1
#define PREQ_BANDWIDTH_INT 2
#define PREQ_VIRUS 3
#define PREQ_AUTH 4
#define PREQ_DECRYPT 5
#define PREQ_CONNECT 6
#define PREQ_UNKNOWN_PROTO 7
#define PREQ_KEYWORD 8
#define PREQ_NUM 9
#define PREQ_MAX_NUMBER 8

extern const char *const policyevent_names[PREQ_NUM];

// The event whose name starts with the same four letters, in any case; -1 when none (or NULL).
int policyevent_aton(const char *name);
// The event's name for 0 to PREQ_MAX_NUMBER, "???" for any other number.
const char *policyevent_ntoa(int event);
