#include "bvn_upstream.h"

#include <stdio.h>
#include <stdlib.h>

#include "fake_admin.h"

namespace qxtest {

bool BvnUpstream::start(const std::string &script_json)
{
    set_script(script_json);
    write_file(dir_.file("requests"), "");
    ProcessOptions opts;
    opts.program = QX_PYTHON3;
    opts.args = {fixture_path("bvn_upstream.py"), "--port-file", dir_.file("port"), "--requests",
                 dir_.file("requests"), "--script", dir_.file("script.json")};
    opts.stderr_path = dir_.file("server.err");
    if (!process_.start(opts) || !wait_for_file(dir_.file("port")))
        return false;
    port_ = atoi(read_file(dir_.file("port")).c_str());
    return port_ > 0;
}

void BvnUpstream::set_script(const std::string &script_json)
{
    write_file(dir_.file("script.json.tmp"), script_json);
    rename(dir_.file("script.json.tmp").c_str(), dir_.file("script.json").c_str());
}

std::vector<std::string> BvnUpstream::requests() const
{
    return split_lines(read_file(dir_.file("requests")));
}

}  // namespace qxtest
