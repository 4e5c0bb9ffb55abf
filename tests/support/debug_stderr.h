// Makes debug-log lines visible to a test: the time service runs simulated and the "qxlog"
// module is configured with an enabled debug log whose file cannot be opened, so every debug
// line goes to standard error (the other logs are off). Not for fixtures that run the time
// service themselves.
#pragma once

#include "config.h"
#include "qxlog.h"
#include "qxtest.h"
#include "qxtime.h"

namespace qxtest {

class DebugToStderr {
public:
    DebugToStderr()
    {
        started_ = qxtime_sim_initialize(1893456000) == 0;
        configuration *conf = config_configuration_create();
        if (conf == nullptr)
            return;
        for (const char *line : {"program_name qxd", "stderr_allowed 1", "log_debug_enabled 1",
                                 "log_debug_filename /nonexistent/dir/d.log", "log_message_enabled 0",
                                 "log_remoteadmin_enabled 0", "log_error_enabled 0"})
            config_configuration_add_line(conf, "%s", line);
        {
            StderrCapture quiet;  // the open failure of the debug file is expected
            qxlog_config_initialize(1, conf, nullptr, nullptr);
        }
        config_configuration_free(conf);
    }
    ~DebugToStderr()
    {
        qxlog_config_terminate(1, nullptr);
        qxlog_silent_mode = 0;
        if (started_)
            qxtime_terminate();
    }
    DebugToStderr(const DebugToStderr &) = delete;
    DebugToStderr &operator=(const DebugToStderr &) = delete;

    // True once debug lines reach standard error.
    bool ready() const { return started_ && qxlog_debug_enabled() == 1; }

private:
    bool started_ = false;
};

}  // namespace qxtest
