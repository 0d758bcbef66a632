/*
 * Pins the arithmetic that turns a limit on open files or on threads into the number of downloads
 * that may run at once. Both budgets are built from a soft limit and a count already in use, take
 * that count and a fixed reserve off the limit, and divide the rest by the cost of one download. A
 * limit of -1 stands for none and gives 0, while a limit that leaves too little still gives 1. One
 * more test compares the budget of the running process with what getrlimit reports.
 */
#include "tools/run/DescriptorBudget.h"
#include "tools/run/ThreadBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sys/resource.h>

namespace {

using Brenvik::Fetch::DescriptorBudget;
using Brenvik::Fetch::ThreadBudget;

TEST(DescriptorBudgetTest, ChargesWhatIsOpenAndTheReserveBeforeAnyDownloadAndNeverGivesLessThanOne)
{
    constexpr std::int64_t kFixed = DescriptorBudget::kReserve + 20; // with 20 open
    constexpr std::int64_t kEach = DescriptorBudget::kPerDownload;
    struct Case {
        const char* name;
        std::int64_t softLimit;
        std::int64_t open;
        int expected;
    };
    // The division rounds down: a limit of kFixed + 2 * kEach - 1 leaves one less than two
    // downloads cost and gives 1, and one more gives 2. A quotient too large for int is held at
    // INT_MAX instead of wrapping.
    const Case cases[] = {
        {"no limit", -1, 20, 0},
        {"below what is open", 10, 20, 1},
        {"room for nothing beyond the reserve", kFixed, 20, 1},
        {"one short of two", kFixed + 2 * kEach - 1, 20, 1},
        {"exactly two", kFixed + 2 * kEach, 20, 2},
        {"an unknown count of open ones charges none", DescriptorBudget::kReserve + 3 * kEach, -1, 3},
        {"a limit past int", std::int64_t(1) << 62, 20, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DescriptorBudget budget(c.softLimit, c.open);
        EXPECT_EQ(budget.MaxDownloads(), c.expected);
        EXPECT_EQ(budget.SoftLimit(), c.softLimit);
    }
}

TEST(DescriptorBudgetTest, ThisProcessIsJudgedByItsSoftLimit)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Without a limit the budget answers 0, which the lower bound of 1 below would reject.
    if (limit.rlim_cur == RLIM_INFINITY)
        GTEST_SKIP() << "no open-file limit to judge by";
    const DescriptorBudget budget = DescriptorBudget::ForThisProcess();
    EXPECT_EQ(budget.SoftLimit(), static_cast<std::int64_t>(limit.rlim_cur));
    // At least stdin, stdout and stderr are open, so fewer fit than the limit alone allows.
    const std::int64_t most =
        (static_cast<std::int64_t>(limit.rlim_cur) - DescriptorBudget::kReserve - 3) / DescriptorBudget::kPerDownload;
    EXPECT_GE(budget.MaxDownloads(), 1);
    // With a very low limit `most` is zero or negative, yet one download is still granted, hence
    // the max.
    EXPECT_LE(budget.MaxDownloads(), std::max<std::int64_t>(1, most));
}

TEST(ThreadBudgetTest, ChargesTheUsersThreadsAndTheReserveAndNeverGivesLessThanOne)
{
    constexpr std::int64_t kFixed = ThreadBudget::kReserve + 5; // with 5 threads of the user running
    constexpr std::int64_t kEach = ThreadBudget::kPerDownload;
    struct Case {
        const char* name;
        std::int64_t softLimit;
        std::int64_t inUse;
        int expected;
    };
    // With 40 threads in use under a limit of 16 the remainder is negative, and the answer is
    // still 1.
    const Case cases[] = {
        {"no limit", -1, 5, 0},
        {"the user at the limit already", 16, 40, 1},
        {"one short of two", kFixed + 2 * kEach - 1, 5, 1},
        {"exactly two", kFixed + 2 * kEach, 5, 2},
        {"a limit past int", std::int64_t(1) << 62, 5, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ThreadBudget budget(c.softLimit, c.inUse);
        EXPECT_EQ(budget.MaxDownloads(), c.expected);
        EXPECT_EQ(budget.SoftLimit(), c.softLimit);
    }
}

} // namespace
