// Administration-server rows of the client-filter tests: default group g1 (locked without end
// when asked) under policy p1, which denies categories 5 and 7; deny page 1; the account master1
// with the defaults "0|0|\N"; and brand acme's web administration URL and sign-in path.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qxtest {

inline std::map<std::string, std::vector<std::string>> client_filter_rows(bool locked)
{
    return {
        {"groups", {"g1|1|\\N|1|" + std::string(locked ? "0" : "\\N") + "|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"}},
        {"grouppolicy", {"10|p1|\\N|\\N|\\N|5,7|2|1|\\N|0"}},
        {"timesegment", {"00:00:00|0|1|10|100"}},
        {"denypages", {"1|dp1|denypage|\\N|1|0|1"}},
        {"dprules", {"1|r1|1|1|default|\\N"}},
        {"userlogin_defaults", {"0|0|\\N"}},
        {"userlogin", {"1|master1|\\N|user|\\N|\\N|\\N|\\N|\\N|\\N"}},
        {"vantorbrandsettings",
         {"acme|vantor_webadmin_url|http://$HOST:8080/acme/", "acme|vantor_login|/acmelogin"}},
    };
}

}  // namespace qxtest
