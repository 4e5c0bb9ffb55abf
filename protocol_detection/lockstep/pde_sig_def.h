// The compiled form of one signature, as the signature compiler writes it and the lock-step
// runner reads it: a deterministic machine whose transitions are keyed by byte class, by the
// `disabled` flags of the rows the state tests and by whether the byte ends the call.
#pragma once

#include <stdint.h>

struct pde;

// What an action of a transition does.
enum pde_action_kind : uint8_t {
    PDE_ACT_APPEND = 1,  // a: text field, b: fixed byte or -1 for the examined one
    PDE_ACT_SUBID,       // a: sub-id
    PDE_ACT_EMPTY,       // a: text field
    PDE_ACT_STOREID,     // a: id; no count, the call goes on
    PDE_ACT_CALL,        // a: index into the signature's call table
    PDE_ACT_COMPLETE,    // a: id; count, store, end of the call (always the last action)
};

// The texts an append can extend, with the growth step and maximum of each.
enum pde_text_field : uint8_t {
    PDE_FIELD_HTTP_CMD,
    PDE_FIELD_HTTP_HOST,
    PDE_FIELD_HTTP_PATH,
    PDE_FIELD_RTSP_URL,
    PDE_FIELD_DNS_NAME,
    PDE_FIELD_COUNT
};

// The growth step and maximum of an append to each text field, and the text itself.
extern const int pde_text_step[PDE_FIELD_COUNT];
extern const int pde_text_max[PDE_FIELD_COUNT];
struct qx_growable_string;
qx_growable_string *pde_text(struct pde *state, int field);

// An action that only writes the record (append, sub-id, empty, store id), as both runners take it;
// `byte` is the examined one.
void pde_record_action(struct pde *state, int kind, int a, int b, char byte);

// What a C++ action tells the runner to do next.
enum pde_outcome_kind : uint8_t {
    PDE_GO_ON,         // take the pattern's next position
    PDE_END_CALL,      // take it and end the call
    PDE_COMPLETE,      // value: id; as a completion of the pattern
    PDE_STORE_ID,      // value: id; no count, the call goes on
    PDE_RESET,         // pde_id := -2, end of the call
    PDE_ACCEPT_END,    // accept without id, end of the call
    PDE_SKIP,          // value: bytes the whole union passes over after this one
    PDE_SKIP_CARRIED,  // the same; a field reaching the call's end goes on in the next call
    PDE_ACCEPT,        // accept without id, the call goes on
    PDE_REJECT,        // the signature dies on this byte
    PDE_END_CARRIED,   // end of the call; the action's resume runs before the next call's first byte
};

struct pde_outcome {
    pde_outcome_kind kind;
    int value;
};

// A C++ action: `p` is the byte being examined, [first, pe) the call's payload, which is all it
// may read. It keeps no pointer into the payload past the call.
typedef pde_outcome (*pde_action_fn)(struct pde *state, const char *p, const char *first, const char *pe);

struct pde_call {
    const char *name;
    pde_action_fn act;
    // Called before the next call's first byte when `act` carried a skip past the call's end.
    pde_action_fn resume;
};

struct pde_sig_action {
    uint8_t kind;
    int16_t a;
    int16_t b;
};

struct pde_sig_transition {
    uint16_t target;
    uint16_t twin;  // the target as a completed position, for a C++ action that completes
    uint16_t action_begin;
    uint8_t action_count;
    uint8_t target_flags;  // the target's state flags, read without another load
};

// State flags.
#define PDE_SIG_FINAL 1u      // completed since the reset, or standing on an accepting position
#define PDE_SIG_COMPLETED 2u  // completed since the reset
// Mask bit of a state that tests whether the byte ends the call.
#define PDE_SIG_TESTS_LAST 0x80u
// A step-table entry that the table alone cannot take: the state tests flags or the byte ends
// the call, or the transition has actions.
#define PDE_SIG_STEP_SLOW 0x80000000u
// An entry of the append table: (1 + text field) in the top byte over the target's row.
#define PDE_SIG_APPEND_FIELD_SHIFT 24
#define PDE_SIG_APPEND_ROW_MASK 0xffffffu

// An entry of the guard table, for a slow step whose state tests one row's flag and nothing else
// and whose transition has no action either way: the target's row while the flag reads 0, under
// (1 + the protocol table's row) in the top byte, and the target's row while it is set. All 0
// where the entry does not apply.
#define PDE_SIG_GUARD_ROW_SHIFT 24
#define PDE_SIG_GUARD_TARGET_MASK 0xffffffu
struct pde_sig_guard {
    uint32_t clear;
    uint32_t set;
};

// A slow step whose state tests nothing and whose transition's one action is a C++ call (a TLS
// walk's byte): what the general lookup would give, so that the runner calls the action itself.
struct pde_sig_lone_call {
    const pde_call *call;
    uint32_t row;         // the target's row in `step`
    uint16_t twin;        // the target as a completed position
    uint16_t call_index;  // into the signature's call table
    uint8_t target_flags;
};

struct pde_sig_def {
    const char *name;  // <short>_<tcp|udp>
    uint8_t transport;  // 6 or 17
    int16_t id;
    uint8_t row_count;  // rows the signature's guards read, at most 7
    const uint8_t *rows;
    uint16_t state_count;  // state 0 is dead, 1 the start
    uint16_t class_count;
    const uint8_t *classes;  // byte -> class
    const uint8_t *masks;    // per state: bit i tests rows[i]; PDE_SIG_TESTS_LAST
    const uint8_t *flags;    // per state: PDE_SIG_FINAL, PDE_SIG_COMPLETED
    // [state][class][combo], combo = (bit i+1: rows[i] enabled) | (bit 0: last byte), tested bits only.
    const uint16_t *next;
    const pde_sig_transition *transitions;
    const pde_sig_action *actions;
    const pde_call *const *calls;
    // The signature alone over its own machine member, or null when it has none.
    int (*standalone)(struct pde *state, uint8_t ip_protocol, uint16_t port1, uint16_t port2, const char *payload,
                      int len);
    int member_offset;  // of its machine member in struct pde, or -1
    // The common step in one load: [(state << class_shift) + class] is (target << class_shift),
    // or PDE_SIG_STEP_SLOW where `next` and `transitions` have to be read.
    uint8_t class_shift;
    const uint32_t *step;
    // Beside `step`, where its entry is slow only because the transition's one action appends the
    // examined byte (the state tests no flag): the target's row with the text field, else 0.
    const uint32_t *append;
    // Beside `step`, where its entry is slow only because the state tests one row's flag.
    const pde_sig_guard *guard;
    // Where a C++ action's refusal takes the signature once it has completed since the reset: a
    // completed signature never dies.
    uint16_t done;
    // Beside `step`, where its entry is slow only because the transition's one action is a C++
    // call (the state tests nothing): the entry of `lone` that holds it, else 0.
    const uint16_t *call;
    const pde_sig_lone_call *lone;
};

struct pde_product;

// A view of a run (either engine) for tests and the probe: flips flags at a chosen examined byte and reports
// how far the call got.
struct pde_lockstep_hook {
    // Called before the byte at `index` is examined.
    void (*before_byte)(void *context, int index);
    void *context;
    int examined;  // out: bytes of the payload the call got past (skipped ones included)
    // out, when set: [index] is 1 where some live signature tested whether the byte ends the call
    uint8_t *last_tested;
};


// A set of signatures: each transport's in the order its actions run on a shared byte.
struct pde_sig_set {
    const char *name;
    const pde_sig_def *const *tcp;
    int tcp_count;
    const pde_sig_def *const *udp;
    int udp_count;
};
