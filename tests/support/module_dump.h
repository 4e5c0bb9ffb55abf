// Reading the configuration dump a daemon writes: the settings block of one module.
#pragma once

#include <string>

namespace qxtest {

// The lines after "# Module Dump <name>: ..." up to the next line starting with `next` ("# ", or
// "# Module Dump " for a block with comment lines of its own); "<missing>" when the module has no
// block.
inline std::string module_dump_block(const std::string &dump, const std::string &name, const std::string &next = "# ")
{
    const std::string head = "# Module Dump " + name + ": ";
    size_t at = dump.find(head);
    if (at == std::string::npos)
        return "<missing>";
    size_t start = dump.find('\n', at);
    if (start == std::string::npos)
        return "<missing>";
    start++;
    size_t end = dump.find("\n" + next, start - 1);
    return dump.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

}  // namespace qxtest
