// Websense front-end: the per-minute heartbeat notice against a set clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "qxlog.h"
#include "qxtest.h"
#include "qxtime.h"
#include "websense.h"

namespace {

// Message-log lines go to standard error: the message log's file cannot be opened.
class MessagesToStderr {
public:
    MessagesToStderr()
    {
        configuration *conf = config_configuration_create();
        for (const char *line : {"program_name qxd", "stderr_allowed 1", "log_debug_enabled 0",
                                 "log_message_enabled 1", "log_message_filename /nonexistent/dir/m.log",
                                 "log_remoteadmin_enabled 0", "log_error_enabled 0"})
            config_configuration_add_line(conf, "%s", line);
        {
            qxtest::StderrCapture quiet;  // the open failure is expected
            qxlog_config_initialize(1, conf, nullptr, nullptr);
        }
        config_configuration_free(conf);
    }
    ~MessagesToStderr()
    {
        qxlog_config_terminate(1, nullptr);
        qxlog_silent_mode = 0;
    }
};

TEST(Websense, HeartbeatNoticeCountsTheHeartbeatsOfTheLastPeriod)
{
    MessagesToStderr logs;
    const time_t start = 1893456000;
    struct Step {
        int at;
        std::string logged;
    };
    const std::vector<Step> runs[] = {
        {{0, ""}, {10, ""}, {20, ""}, {70, "Websense Heartbeat Notice: 3 received in last 70 seconds.\n"}},
        {
            {0, ""},
            {10, ""},
            {20, ""},
            {60, ""},  // exactly 60 s: not yet past the minute
            {70, "Websense Heartbeat Notice: 4 received in last 70 seconds.\n"},
            {71, ""},
            {130, ""},
            {131, "Websense Heartbeat Notice: 3 received in last 61 seconds.\n"},
        },
    };
    time_t saved = current_time.load();
    for (const auto &run : runs) {
        websense_statistics_reset();
        for (const Step &step : run) {
            SCOPED_TRACE(step.at);
            current_time.store(start + step.at);
            qxtest::StderrCapture cap;
            websense_statistics();
            EXPECT_EQ(cap.text(), step.logged);
        }
    }
    current_time.store(saved);
    websense_statistics_reset();
}

}  // namespace
