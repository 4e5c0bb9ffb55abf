#include "rsyslog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace qxtest {

bool PrivateRsyslog::start(const std::string &dir)
{
    if (access(kRsyslogd, X_OK) != 0)
        return false;
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    write_file(dir_ + "/rsyslog.conf",
               "global(workDirectory=\"" + dir_ + "\")\n"
               "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
               "input(type=\"imuxsock\" Socket=\"" + socket() + "\" RateLimit.Interval=\"0\")\n"
               "template(name=\"t\" type=\"string\" "
               "string=\"%syslogfacility-text%.%syslogseverity-text% %programname%:%msg%\\n\")\n"
               "*.* action(type=\"omfile\" file=\"" + output() + "\" template=\"t\")\n");
    ProcessOptions o;
    o.program = kRsyslogd;
    o.args = {"-n", "-f", dir_ + "/rsyslog.conf", "-i", dir_ + "/rsyslog.pid"};
    o.stdout_path = dir_ + "/rsyslogd.stdout";
    o.stderr_path = dir_ + "/rsyslogd.stderr";
    proc_ = std::make_unique<Process>();
    if (!proc_->start(o))
        return false;
    return wait_until([&] { return file_exists(socket()) || !proc_->running(); }) && proc_->running();
}

}  // namespace qxtest
