// Reference matchers for the login signatures, written from their rules rather than from the
// definitions: a set of positions advanced one byte at a time, with the row's flag read where the
// rules say. POP3: openings, login up to CR+ LF "PASS ", a search for four words ("RETR" with its
// digit directly or after one blank), the word's line. IRC: two words with a search between.
#pragma once

#include <set>
#include <string>

#include "pde.h"

namespace pdelogin {

enum { PDELOGIN_ERR = 0, PDELOGIN_START = 1, PDELOGIN_MID = 2, PDELOGIN_FINAL = 3 };

// What a call of the reference gives: the result, bytes examined and the class.
struct Answer {
    int r, n, cls;
    bool operator==(const Answer &o) const { return r == o.r && n == o.n && cls == o.cls; }
};

// The reference for one signature: a set of positions, advanced one byte at a time.
class Reference {
  public:
    virtual ~Reference() = default;
    // One call; the row's flag reads `disabled`, toggled from byte `flip_at` on (-1: never).
    Answer call(const std::string &p, bool disabled, int flip_at = -1)
    {
        if (dead_ && !completed_)
            return {QX_PDE_UNKNOWN, 0, PDELOGIN_ERR};
        for (size_t i = 0; i < p.size(); i++) {
            if (static_cast<int>(i) == flip_at)
                disabled = !disabled;
            const bool done = step(static_cast<unsigned char>(p[i]), disabled);
            if (done) {
                completed_ = true;
                return {QX_PDE_MATCH, static_cast<int>(i + 1), PDELOGIN_FINAL};
            }
            if (dead_ && !completed_)
                return {QX_PDE_UNKNOWN, static_cast<int>(i + 1), PDELOGIN_ERR};
        }
        const int n = static_cast<int>(p.size());
        if (completed_)
            return {QX_PDE_MATCH, n, PDELOGIN_FINAL};
        if (p.empty() && started_ == false)
            return {QX_PDE_CONTINUE, 0, PDELOGIN_START};
        return {QX_PDE_CONTINUE, n, PDELOGIN_MID};
    }

  protected:
    // One byte; true when it completes. Sets dead_ when no position is left.
    virtual bool step(unsigned char b, bool disabled) = 0;
    bool dead_ = false;
    bool completed_ = false;
    bool started_ = false;
};

// POP3: the openings, the login up to CR+ LF "PASS ", the search and its four words ("RETR"
// with its digit directly or after one blank), the word's line up to CR+ LF. Openings, login and
// the search loop read the flag; the words and the line do not. After a completion every CR+ LF
// completes again and nothing dies.
class Pop3Reference : public Reference {
    // Positions as (kind, index) pairs.
    enum Kind { OPEN_APOP, OPEN_USER, OPEN_CAPA, LOGIN, LOGIN_CR, PASS_WORD, SEARCH, WORD, RETR_BLANK, RETR_DIGIT,
                LINE, LINE_CR };
    std::set<std::pair<int, int>> at_{{OPEN_APOP, 0}, {OPEN_USER, 0}, {OPEN_CAPA, 0}};
    bool after_cr_ = false;  // after a completion: the last bytes were CRs
    static constexpr const char *kWords[] = {"CAPA", "STAT", "UIDL", "RETR"};

    static void enter_search(std::set<std::pair<int, int>> &next) { next.insert({SEARCH, 0}); }

  protected:
    bool step(unsigned char b, bool disabled) override
    {
        started_ = true;
        if (completed_) {
            const bool done = after_cr_ && b == '\n';
            after_cr_ = b == '\r';
            return done;
        }
        std::set<std::pair<int, int>> next;
        bool done = false;
        for (const auto &[kind, k] : at_) {
            switch (kind) {
            case OPEN_APOP:
            case OPEN_USER:
            case OPEN_CAPA: {
                const std::string text = kind == OPEN_APOP ? "APOP" : kind == OPEN_USER ? "USER" : "CAPA\r\nUSER ";
                if (!disabled && b == static_cast<unsigned char>(text[k])) {
                    if (k + 1 < static_cast<int>(text.size()))
                        next.insert({kind, k + 1});
                    else if (kind == OPEN_APOP)
                        enter_search(next);
                    else
                        next.insert({LOGIN, 0});
                }
                break;
            }
            case LOGIN:
                if (!disabled) {
                    next.insert({LOGIN, 0});
                    if (b == '\r')
                        next.insert({LOGIN_CR, 0});
                }
                break;
            case LOGIN_CR:
                if (!disabled && b == '\r')
                    next.insert({LOGIN_CR, 0});
                if (!disabled && b == '\n')
                    next.insert({PASS_WORD, 0});
                if (!disabled)
                    next.insert({LOGIN, 0});
                break;
            case PASS_WORD:
                if (!disabled) {
                    next.insert({LOGIN, 0});
                    if (b == '\r')
                        next.insert({LOGIN_CR, 0});
                    if (b == static_cast<unsigned char>("PASS "[k])) {
                        if (k + 1 < 5)
                            next.insert({PASS_WORD, k + 1});
                        else
                            enter_search(next);
                    }
                }
                break;
            case SEARCH:
                // A word may begin on this byte whatever the flag says; the loop goes on only
                // while the flag is clear.
                if (!disabled)
                    next.insert({SEARCH, 0});
                for (int w = 0; w < 4; w++)
                    if (b == static_cast<unsigned char>(kWords[w][0]))
                        next.insert({WORD, w * 8 + 1});
                break;
            case WORD: {
                const int w = k / 8, i = k % 8;
                if (b == static_cast<unsigned char>(kWords[w][i])) {
                    if (i + 1 < 4)
                        next.insert({WORD, w * 8 + i + 1});
                    else if (w == 3)
                        next.insert({RETR_BLANK, 0});
                    else
                        next.insert({LINE, 0});
                }
                break;
            }
            case RETR_BLANK:
                if (b == ' ')
                    next.insert({RETR_DIGIT, 0});
                if (b >= '0' && b <= '9')
                    next.insert({LINE, 0});
                break;
            case RETR_DIGIT:
                if (b >= '0' && b <= '9')
                    next.insert({LINE, 0});
                break;
            case LINE:
                next.insert({b == '\r' ? LINE_CR : LINE, 0});
                break;
            case LINE_CR:
                if (b == '\n')
                    done = true;
                else
                    next.insert({b == '\r' ? LINE_CR : LINE, 0});
                break;
            }
        }
        at_ = next;
        if (done) {
            after_cr_ = false;
            return true;
        }
        dead_ = at_.empty();
        return false;
    }
};

// IRC: "NICK" then "USER" anywhere later, or the other way round; every byte reads the flag. A
// byte read with the flag set ends IRC, or after a completion leaves it final for good.
class IrcReference : public Reference {
    std::string seen_;         // the opening so far
    std::string second_;       // the word searched for
    std::set<int> partial_;    // prefixes of it under way
    bool frozen_ = false;      // final, completing no more

  protected:
    bool step(unsigned char b, bool disabled) override
    {
        started_ = true;
        if (frozen_)
            return false;
        if (disabled) {
            frozen_ = completed_;
            dead_ = true;
            return false;
        }
        if (second_.empty()) {
            seen_ += static_cast<char>(b);
            if (seen_ == "NICK")
                second_ = "USER";
            else if (seen_ == "USER")
                second_ = "NICK";
            else if (std::string("NICK").compare(0, seen_.size(), seen_) != 0 &&
                     std::string("USER").compare(0, seen_.size(), seen_) != 0)
                dead_ = true;
            return false;
        }
        std::set<int> next;
        bool done = false;
        partial_.insert(0);
        for (int k : partial_)
            if (b == static_cast<unsigned char>(second_[k])) {
                if (k + 1 == 4)
                    done = true;
                else
                    next.insert(k + 1);
            }
        partial_ = next;
        return done;
    }
};

}  // namespace pdelogin
