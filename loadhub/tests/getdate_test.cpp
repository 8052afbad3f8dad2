// get_date: the month table, and the text for fixed local times given by
// libfaketime to a probe program built from the module.
#include "getdate.h"
#include "collector.h"

#include <gtest/gtest.h>

#include <process.h>

#include <string.h>
#include <time.h>

namespace
{

TEST(getdate, month_table_maps_each_abbreviation)
{
    const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool used[MONTH_NUM_SLOTS] = {};
    for (int m = 0; m < 12; ++m) {
        int slot = (months[m][1] + months[m][2]) % MONTH_NUM_SLOTS;
        char want[16];
        snprintf(want, sizeof want, "%02d", m + 1);
        EXPECT_STREQ(MonthNum[slot], want) << months[m];
        used[slot] = true;
    }
    for (int slot : {0, 1, 2, 10, 15}) {
        EXPECT_FALSE(used[slot]);
        EXPECT_STREQ(MonthNum[slot], "");
    }
}

TEST(getdate, matches_the_local_clock)
{
    char got[128], want[32];
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        ASSERT_EQ(get_date(got), 0);
        if (time(nullptr) != before)
            continue; // the second turned over in between
        strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", localtime(&before));
        EXPECT_STREQ(got, want);
        return;
    }
    FAIL() << "the clock kept moving";
}

TEST(getdate, fixed_times)
{
    if (!tsup::faketime_installed())
        GTEST_SKIP() << "no libfaketime for this build's word size";
    // The clock stands at each time; the stamp is that time, as it reads.
    const char *const times[] = {
        "2003-01-02 03:04:05", "2002-12-31 23:59:59", "2003-01-01 00:00:00", "2003-02-15 12:00:00",
        "2003-03-15 12:00:00", "2003-04-15 12:00:00", "2003-05-15 12:00:00", "2003-06-15 12:00:00",
        "2003-07-15 12:00:00", "2003-08-15 12:00:00", "2003-09-15 12:00:00", "2003-10-09 12:00:00",
        "2003-11-30 12:00:00", "2024-02-29 08:07:06",
    };
    for (const char *when : times) {
        tsup::Command cmd;
        cmd.argv = {std::string(SYSKIT_TEST_DIR) + "/getdate_probe"};
        cmd.set_env = japan_clock_env(when);
        tsup::Result r = tsup::run(cmd);
        EXPECT_EQ(r.out, std::string(when) + "\n") << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
