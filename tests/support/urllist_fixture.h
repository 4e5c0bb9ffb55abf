// URL lists in tests: an owning handle, a fresh empty list, and the list fixture files.
#pragma once

#include <memory>
#include <string>

#include "urllist.h"

namespace qxtest {

struct ListDeleter {
    void operator()(URLLIST *list) const { urllist_terminate(list); }
};
using ListPtr = std::unique_ptr<URLLIST, ListDeleter>;

inline ListPtr new_list()
{
    return ListPtr(urllist_initialize(URLLIST_FLAG_NONE));
}

// A file of tests/data/lists/.
inline std::string list_data_file(const char *name)
{
    return std::string(QX_SOURCE_DIR) + "/tests/data/lists/" + name;
}

}  // namespace qxtest
