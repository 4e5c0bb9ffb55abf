// Small builders shared by the reverse-DNS unit tests: an address from its text and a
// configuration from setting lines.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "qxnet.h"

namespace rdns_test {

inline qx_ipaddr ip(const char *text)
{
    qx_ipaddr a{};
    qxnet_aton(text, &a);
    return a;
}

inline configuration *conf_of(const std::vector<std::string> &lines)
{
    configuration *conf = config_configuration_create();
    for (const std::string &l : lines)
        config_configuration_add_line(conf, "%s", l.c_str());
    return conf;
}

}  // namespace rdns_test
