// What the probe and the case corpus share: payloads written as C-escaped text and hex, the
// protocol table's rows set by name, and the one-line account of a call.
#pragma once

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pde.h"
#include "qxstring.h"

namespace pdetext {

// Callers take a negative result to mean "not a hex digit". The cast keeps bytes from 0x80 up from
// reaching the lookup as negative numbers.
inline int hexval(char c)
{
    return string_hex_value(static_cast<unsigned char>(c));
}

// C escapes: \n \r \t \0 \\ \" \' \xNN (two digits), \NNN (octal, up to three digits).
inline bool unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        // A backslash as the last character escapes nothing, so the text is refused. On any false
        // return *out may already hold the bytes read before the fault.
        if (++i >= in.size())
            return false;
        const char c = in[i];
        switch (c) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case '\\': case '"': case '\'': *out += c; break;
        case 'x':
            // Here i is on the 'x'. The length test comes first so that both digits can be read:
            // "\x4" at the end of the text is refused.
            if (i + 2 >= in.size() || hexval(in[i + 1]) < 0 || hexval(in[i + 2]) < 0)
                return false;
            *out += static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
            i += 2;
            break;
        default:
            if (c >= '0' && c <= '7') {
                // Covers \0 as well. \101 builds 1, 8, 65 and gives 'A'; a digit outside 0-7 ends
                // the run early, so \08 is a zero byte followed by the character 8.
                int v = 0, k = 0;
                while (k < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7') {
                    v = v * 8 + (in[i] - '0');
                    i++;
                    k++;
                }
                // The loop stopped one past the last digit, and the for loop's own i++ would
                // otherwise skip a character.
                i--;
                // Three octal digits reach 511, so \400 (256) and above do not fit a byte.
                if (v > 255)
                    return false;
                *out += static_cast<char>(v);
            } else {
                return false;
            }
        }
    }
    return true;
}

inline bool unhex(const std::string &in, std::string *out)
{
    out->clear();
    std::string digits;
    // Blanks go before the digits are paired, so "00 02" and "0 002" give the same two bytes.
    // Input without digits succeeds with an empty result; a caller that needs bytes has to check
    // for that.
    for (char c : in)
        if (!isspace(static_cast<unsigned char>(c)))
            digits += c;
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexval(digits[i]), lo = hexval(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// A payload of the corpus: "C-escaped text", {NN} and `x HEX` runs joined by +.
inline bool payload(const std::string &expr, std::string *out, std::string *error)
{
    out->clear();
    size_t i = 0;
    auto blanks = [&] {
        while (i < expr.size() && isspace(static_cast<unsigned char>(expr[i])))
            i++;
    };
    // Each pass reads one piece, then needs either the end or a '+'. After a '+' the loop starts
    // over, so a trailing '+' fails with "payload expected".
    for (;;) {
        blanks();
        if (i >= expr.size()) {
            *error = "payload expected";
            return false;
        }
        std::string piece;
        if (expr[i] == '"') {
            size_t j = i + 1;
            // A backslash takes the next character with it, so \" does not close the text. The
            // step of two can carry j past the end, which the >= below also catches.
            while (j < expr.size() && expr[j] != '"')
                j += expr[j] == '\\' ? 2 : 1;
            if (j >= expr.size()) {
                *error = "unterminated text";
                return false;
            }
            if (!unescape(expr.substr(i + 1, j - i - 1), &piece)) {
                *error = "bad escape";
                return false;
            }
            i = j + 1;
        } else if (expr[i] == '{') {
            const size_t j = expr.find('}', i);
            // Exactly one byte may stand between the braces: {0a} passes, {} and {0a0b} do not.
            if (j == std::string::npos || !unhex(expr.substr(i + 1, j - i - 1), &piece) || piece.size() != 1) {
                *error = "{NN} expected";
                return false;
            }
            i = j + 1;
        } else if (expr[i] == 'x' && i + 1 < expr.size() && isspace(static_cast<unsigned char>(expr[i + 1]))) {
            // The run extends to the next '+' or the end, blanks included, since unhex drops them.
            // i is left on the '+' for the separator check below.
            size_t j = i + 1;
            while (j < expr.size() && expr[j] != '+')
                j++;
            if (!unhex(expr.substr(i + 1, j - i - 1), &piece) || piece.empty()) {
                *error = "hex run expected after x";
                return false;
            }
            i = j;
        } else {
            *error = std::string("unexpected '") + expr[i] + "' in payload";
            return false;
        }
        *out += piece;
        blanks();
        if (i >= expr.size())
            return true;
        if (expr[i] != '+') {
            *error = "'+' expected between payload pieces";
            return false;
        }
        i++;
    }
}

// Takes a length, so zero bytes inside the text are shown too. Other control and high bytes always
// get two hex digits, so unescape turns the result back into the same bytes.
inline std::string escape(const char *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so that bytes from 0x80 up meet the range test below and print as two digits
        // instead of a sign-extended value.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline const char *class_name(int cls)
{
    static const char *const names[] = {"err", "start", "mid", "final"};
    return cls >= 0 && cls <= 3 ? names[cls] : "?";
}

// The texts with a buffer, as name="text".
inline std::string texts(const struct pde &s)
{
    std::string out;
    const struct {
        const char *name;
        const qx_growable_string *g;
    } grown[] = {{"cmd", &s.http_cmd}, {"host", &s.http_host}, {"path", &s.http_path}, {"rtsp", &s.rtsp_url},
                 {"dns", &s.dns_name}};
    // An allocated but empty string still prints, as name="", which tells it apart from one that
    // was never started.
    for (const auto &g : grown)
        if (g.g->chars != nullptr)
            out += std::string(" ") + g.name + "=\"" + escape(g.g->chars, g.g->index) + "\"";
    if (s.tls_server_name != nullptr)
        out += " sni=\"" + escape(s.tls_server_name, strlen(s.tls_server_name)) + "\"";
    if (s.quic_server_name != nullptr)
        out += " quic=\"" + escape(s.quic_server_name, strlen(s.quic_server_name)) + "\"";
    if (s.quic_tag_count != 0)
        out += " qtc=" + std::to_string(s.quic_tag_count);
    return out;
}

// Reads the text buffers in the state, so it must run before pde_reset frees them.
inline std::string describe(const struct pde &s, int r, int cls, int n)
{
    return "r=" + std::to_string(r) + " id=" + std::to_string(s.pde_id) + " sub=" + std::to_string(s.pde_http_sub_id) +
           " mc=" + std::to_string(s.match_count) + " st=" + class_name(cls) + " n=" + std::to_string(n) + texts(s) +
           (pde_tls_walk_pending(&s) ? " tw=1" : "");
}

// Rows: all, none, or the tracker's set (every row disabled but HTTP's).
inline bool set_rows(const std::string &mode)
{
    // An unknown mode is refused before any flag changes. A valid one overwrites every row from 1
    // up, so earlier single flips are lost and --enable or --disable must follow --rows.
    if (mode != "all" && mode != "none" && mode != "tracker")
        return false;
    for (int id = 1; id < QX_PDE_MAX_ID; id++)
        pde_info[id].disabled.store(mode == "all" || (mode == "tracker" && id == QX_PDE_ID_HTTP) ? 0 : 1);
    return true;
}

// A list of rows by id or short name, comma-separated.
inline bool rows(const std::string &list, std::vector<int> *out)
{
    out->clear();
    size_t i = 0;
    // The <= lets a trailing comma produce one more, empty item, which is then refused, as is an
    // empty list. For "13,36" i goes 0, 3, 6 and the loop ends past the length of 5.
    while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string::npos)
            j = list.size();
        const std::string item = list.substr(i, j - i);
        int id = -1;
        if (!item.empty() && isdigit(static_cast<unsigned char>(item[0]))) {
            id = atoi(item.c_str());
        } else {
            for (int k = 1; k < QX_PDE_MAX_ID; k++)
                if (pde_info[k].short_name != nullptr && item == pde_info[k].short_name)
                    id = k;
        }
        // Names not found leave id at -1 and fail here together with numbers outside the table.
        // Row 0 cannot be chosen.
        if (id < 1 || id >= QX_PDE_MAX_ID)
            return false;
        out->push_back(id);
        i = j + 1;
    }
    return !out->empty();
}

}  // namespace pdetext
