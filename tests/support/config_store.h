// A configuration store filled with test lines, freed with the object.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace qxtest {

struct ConfigStore {
    configuration *conf = config_configuration_create();
    explicit ConfigStore(const std::vector<std::string> &lines = {})
    {
        for (const auto &l : lines)
            config_configuration_add_line(conf, "%s", l.c_str());
    }
    ~ConfigStore() { config_configuration_free(conf); }
    ConfigStore(const ConfigStore &) = delete;
    ConfigStore &operator=(const ConfigStore &) = delete;
};

}  // namespace qxtest
