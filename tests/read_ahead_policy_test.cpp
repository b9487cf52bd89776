#include "search/read_ahead_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::read_ahead {
namespace {

using std::chrono::microseconds;

struct Decision {
    const char* label;
    unsigned readers;
    ReadTally window;
    std::size_t waiting;     // folders with subfolders no thread reads yet
    std::size_t descriptors; // the read-ahead's budget
    unsigned expected;
};

void PrintTo(const Decision& row, std::ostream* out) {
    *out << row.label;
}

class ReadAheadPolicy : public ::testing::TestWithParam<Decision> {};

TEST_P(ReadAheadPolicy, DecidesTheReaders) {
    const Decision& row = GetParam();
    EXPECT_EQ(readersWanted(row.readers, row.window, row.waiting, row.descriptors), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ReadAheadPolicy,
    ::testing::Values(
        // 64 warm local folders: a few sleeps at a lock, 20 us a read.
        Decision{"ReadsFromMemory_Stay", 14, {64, 3, microseconds(1300)}, 50, 256, 14},
        // The 1 ms FUSE layer: 5 sleeps and 7 ms a read.
        Decision{"ReadsThatWait_GrowToTheMost", 14, {64, 360, microseconds(470000)}, 50, 256, kMaxReaders},
        Decision{
            "ReadsThatWaitOnTwoCores_GrowToTheMost", 1, {64, 360, microseconds(470000)}, 1, 256, kMaxReaders},
        Decision{"ReadsThatWait_NoWorkWaiting_Stay", 14, {64, 360, microseconds(470000)}, 0, 256, 14},
        Decision{"ReadsThatWait_SmallBudget_AQuarterOfIt", 4, {64, 360, microseconds(470000)}, 9, 40, 10},
        Decision{"ReadsThatWait_TinyBudget_NeverFewer", 14, {64, 360, microseconds(470000)}, 9, 40, 14},
        Decision{"ManyAbove_NeverShrink", 100, {64, 360, microseconds(470000)}, 9, 256, 100},
        // Sleeping often but briefly (a busy lock) or taking long without sleeping (preempted on a
        // loaded machine) is no file system that waits.
        Decision{"ShortSleeps_Stay", 14, {64, 200, microseconds(6400)}, 50, 256, 14},
        Decision{"SlowWithoutSleeps_Stay", 14, {64, 10, microseconds(640000)}, 50, 256, 14},
        Decision{"EmptyWindow_Stay", 14, {0, 0, microseconds(0)}, 50, 256, 14}),
    [](const ::testing::TestParamInfo<Decision>& row) { return std::string(row.param.label); });

} // namespace
} // namespace quillmere::read_ahead
