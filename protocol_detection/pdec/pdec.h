// The signature compiler: reads a signature definition, builds its Thompson automaton, turns it
// into a deterministic machine by subset construction, minimises it and writes the tables.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pdec {

struct Action {
    int kind;
    int a;
    int b;
    bool operator==(const Action &o) const { return kind == o.kind && a == o.a && b == o.b; }
};

struct Transition {
    int target;
    int twin;
    std::vector<Action> actions;
};

struct State {
    uint8_t mask = 0;
    uint8_t flags = 0;
    std::vector<int> next;  // [class][combo] -> transition index
};

struct Signature {
    std::string file;
    std::string short_name;  // as written after `signature`
    int transport = 0;       // 6 or 17
    int id = 0;
    std::string member;  // machine member of the stand-alone operation, empty: none
    std::vector<std::string> calls;
    std::vector<int> rows;
    int class_count = 0;
    uint8_t classes[256] = {};
    std::vector<State> states;
    std::vector<Transition> transitions;
    // The absorbing completed state, where a C++ action's refusal takes a signature that has
    // completed since the reset (it never dies); 0 for a signature without actions.
    int done = 0;
    int combos() const { return 1 << (rows.size() + 1); }
    std::string name() const { return short_name + (transport == 6 ? "_tcp" : "_udp"); }
};

// Parses and compiles one definition. On failure returns false with "file:line: message".
bool compile(const std::string &file, const std::string &text, Signature *out, std::string *error);

// Adds the quoted texts of a definition (outside its comments) to `out`.
void literals(const std::string &text, std::set<std::string> *out);

// One step of a compiled signature, as the runner takes it: the transition index.
int step(const Signature &sig, int state, uint8_t byte, const std::vector<bool> &row_enabled, bool last);

// One transport's product machine: the tables as one block of bytes, with their offsets.
struct Product {
    int transport = 0;
    uint32_t state_count = 0;
    uint32_t first_final = 0;
    int reachable = 0;   // tuples found before minimising
    int class_maps = 0;  // distinct byte -> class maps
    double seconds = 0;
    std::vector<std::pair<int, int>> calls;  // (component, its call), by the product's call index
    std::vector<uint8_t> blob;
    uint32_t states_off = 0, maps_off = 0, next_off = 0, slow_off = 0, conds_off = 0, outcomes_off = 0,
             actions_off = 0, succ_off = 0;
};

// The product of one transport's signatures, given in the runner's order. Fails past `max_states`
// states (at most 65,535: a successor is 16 bits wide) or 16 MB of tables, naming the signature
// pairs that multiply most.
bool build_product(const std::vector<const Signature *> &comps, int transport, Product *out, std::string *error,
                   int max_states = 65535);

// A transport's signatures in the order their actions run on a shared byte.
std::vector<const Signature *> runner_order(const std::vector<Signature> &sigs, int transport);

// The C++ source of a set: tables, the set object named pde_set_<set> and, with `prefix`, the
// stand-alone operations pde_<prefix><name>_execute.
// A product to emit: "tcp" and "udp" are the set's union machines, another name is the product of
// that signature alone (its stand-alone operation runs it).
struct NamedProduct {
    std::string name;
    Product product;
    std::vector<const Signature *> comps;
};

// With `products`, their tables are linked from the file `blob_path` (their blobs one after the
// other) as binary data.
std::string emit(const std::string &set, const std::string &prefix, const std::vector<Signature> &sigs,
                 const std::vector<NamedProduct> *products = nullptr, const std::string &blob_path = std::string());

}  // namespace pdec
