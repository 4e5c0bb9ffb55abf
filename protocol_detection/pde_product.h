// The compiled product machine of one transport's union, as the signature compiler writes it and
// the product runner reads it: one state per reachable combination of the signatures' positions
// (and of a carried field's pending resume), one table step per examined byte. The tables are one
// block of bytes linked as binary data; the offsets below find each table in it.
#pragma once

#include <stdint.h>

#include "pde_sig_def.h"

// Per state. A resume state awaits the next call: its call's resume runs before that call's first
// byte, and the state becomes `base`, the same positions with nothing pending.
struct pde_product_state {
    uint32_t base;       // the state's row in `next`, or the partner of a resume state
    uint16_t class_map;  // its byte -> class map, or the resume state's call
    uint8_t flags;       // PDE_PRODUCT_TESTS_LAST, PDE_PRODUCT_RESUME
    // 0, or the plain steps that every byte takes from here on (at least 2): the entry of the state
    // they lead to follows the state's row in `next`.
    uint8_t run;
};
#define PDE_PRODUCT_TESTS_LAST 1u  // some live signature tests whether the byte ends the call
#define PDE_PRODUCT_RESUME 2u

// An entry of `next` (64 bits): where the state it leads to has its row (bits 0-23), its class
// map (24-39) and its number (40-55), so that the next byte needs no load of the state; (1 + text
// field) in bits 56-59 where the transition's one action appends the examined byte; with
// PDE_PRODUCT_RUN where that state starts a run of plain steps. Or
// PDE_PRODUCT_SLOW with the index of its entry in `slow`. The successors in `succ` are entries too.
#define PDE_PRODUCT_SLOW (1ull << 63)
#define PDE_PRODUCT_RUN (1ull << 60)
#define PDE_PRODUCT_APPEND_MASK 0xfu
// With PDE_PRODUCT_SLOW: the transition only tests conditions (no outcome has an action), so the
// runner takes it in its own loop: successor `succ_begin` + the conditions' values.
#define PDE_PRODUCT_TESTS_ONLY (1ull << 62)
#define PDE_PRODUCT_SLOW_INDEX_MASK 0x3fffffffull
// With both: the conditions are the flags of one or two rows, in bits 32-39 and 40-47 (0: none),
// and the successors are at `succ` + bits 0-29: the slow entry need not be read.
#define PDE_PRODUCT_ROWS (1ull << 61)
// With PDE_PRODUCT_SLOW alone: the transition tests nothing and runs one call, whose index into
// the product's calls is in bits 32-47; its successors are at `succ` + bits 0-29.
#define PDE_PRODUCT_CALL (1ull << 60)
#define PDE_PRODUCT_CALL_SHIFT 32
#define PDE_PRODUCT_ROW_SHIFT 32
#define PDE_PRODUCT_ROW2_SHIFT 40
#define PDE_PRODUCT_BASE_MASK 0xffffffull
#define PDE_PRODUCT_MAP_SHIFT 24
#define PDE_PRODUCT_STATE_SHIFT 40
#define PDE_PRODUCT_APPEND_SHIFT 56

inline uint64_t pde_product_entry(uint32_t base, uint32_t class_map, uint32_t state)
{
    return static_cast<uint64_t>(base) | static_cast<uint64_t>(class_map) << PDE_PRODUCT_MAP_SHIFT |
           static_cast<uint64_t>(state) << PDE_PRODUCT_STATE_SHIFT;
}
inline uint32_t pde_product_entry_state(uint64_t e)
{
    return static_cast<uint32_t>(e >> PDE_PRODUCT_STATE_SHIFT) & 0xffffu;
}

// A transition that tests conditions or runs other actions: 2^cond_count outcomes, one per value
// of its conditions (bit j: condition j holds: the byte ends the call, or the row is enabled).
struct pde_product_slow {
    uint32_t cond_begin;  // into `conds`: 0 for the last byte, else a row of the protocol table
    uint32_t outcome_begin;
    uint16_t cond_count;
    uint16_t cond0;       // the first condition, read without another load
    uint32_t succ_begin;  // of a tests-only transition: its 2^cond_count successors in order
};

// The merged action list of one outcome, and its successors: with c calls, 3^c choices (each call
// left the position, took its completed twin, or killed it; digit j for the call of ordinal j),
// then the same again for each call whose carried field may leave the state awaiting a resume.
struct pde_product_outcome {
    uint32_t action_begin;
    uint32_t succ_begin;
    uint16_t action_count;
    uint16_t call_count;
};

struct pde_product_action {
    uint8_t kind;     // pde_action_kind
    uint8_t ordinal;  // of a call among the outcome's calls
    int16_t a;        // as in pde_sig_action; of a call: index into the product's calls
    int16_t b;
};

struct pde_product {
    const char *name;
    uint8_t transport;
    uint32_t state_count;
    uint32_t first_final;  // states from here on are final
    const unsigned char *blob;
    uint32_t states_off, maps_off, next_off, slow_off, conds_off, outcomes_off, actions_off, succ_off;
    uint32_t table_bytes;
    const pde_call *const *calls;
};

// A set's two union machines, written beside the set as pde_products_<set> (null where the
// transport has no signature).
struct pde_product_pair {
    const pde_product *tcp;
    const pde_product *udp;
};
extern const pde_product_pair pde_products_shipped;

// Runs the product machine over one payload, from and into `*machine_state`, with the union's
// rules; gives what pde_result gives for the state reached.
int pde_product_execute(const pde_product *machine, struct pde *state, int *machine_state, const char *payload,
                        int len);
int pde_product_execute_hooked(const pde_product *machine, struct pde *state, int *machine_state,
                               const char *payload, int len, pde_lockstep_hook *hook);
