// The signature compiler: reads a signature definition, builds its Thompson automaton, turns it
// into a deterministic machine by subset construction, minimises it and writes the tables.
#pragma once

#include <stdint.h>

#include <string>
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
    int combos() const { return 1 << (rows.size() + 1); }
    std::string name() const { return short_name + (transport == 6 ? "_tcp" : "_udp"); }
};

// Parses and compiles one definition. On failure returns false with "file:line: message".
bool compile(const std::string &file, const std::string &text, Signature *out, std::string *error);

// One step of a compiled signature, as the runner takes it: the transition index.
int step(const Signature &sig, int state, uint8_t byte, const std::vector<bool> &row_enabled, bool last);

// The C++ source of a set: tables, the set object named pde_set_<set> and, with `prefix`, the
// stand-alone operations pde_<prefix><name>_execute.
std::string emit(const std::string &set, const std::string &prefix, const std::vector<Signature> &sigs);

}  // namespace pdec
