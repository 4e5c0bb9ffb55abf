// What the detection engine's benchmarks share: the rows as the tracker sets them, and the
// 400-byte GET of a flow's first payload.
#pragma once

#include <string>

#include "pde.h"

namespace pdebench {

// The rows as the tracker sets them (every row off but HTTP, and `also` when given) or all on;
// restored after the run.
struct Rows {
    int saved[QX_PDE_MAX_ID];
    explicit Rows(bool tracker, int also = 0)
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++) {
            saved[i] = pde_info[i].disabled.load();
            pde_info[i].disabled.store(tracker && i != QX_PDE_ID_HTTP && i != also ? 1 : 0);
        }
    }
    ~Rows()
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++)
            pde_info[i].disabled.store(saved[i]);
    }
};

inline std::string get_400()
{
    std::string head = "GET /index/page.html?query=1 HTTP/1.1\r\nHost: www.example.test\r\n"
                       "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n";
    std::string filler = "X-Filler: ";
    filler += std::string(400 - head.size() - filler.size() - 4, 'f');
    return head + filler + "\r\n\r\n";
}

}  // namespace pdebench
