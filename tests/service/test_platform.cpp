/*
 * Checks the small platform helpers: the format and uniqueness of random version-4 UUIDs,
 * resident-memory reporting, the timing and cancellation of the heartbeat timer, and the name and
 * stack size of the inference thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "service/HeartbeatTimer.h"
#include "service/InferenceThread.h"
#include "service/MemoryFootprint.h"
#include "service/RandomUuid.h"

using namespace vesk;

TEST(RandomUuid, VersionFourUpperCase) {
    // The version nibble is 4, the variant nibble is 8, 9, A or B, and hex digits are upper case.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = randomUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(MemoryFootprint, ReportsResidentMegabytes) {
    const int64_t before = memoryFootprintMB();
    EXPECT_GT(before, 0);
    // 64 MiB filled with ones makes the pages resident, so the footprint should grow by at least
    // 60 MB. The later read keeps the block in use.
    std::vector<char> block(64 << 20, 1);
    EXPECT_GE(memoryFootprintMB(), before + 60);
    EXPECT_EQ(block[12345], 1);
}

TEST(HeartbeatTimer, FiresEveryIntervalUntilCancelled) {
    std::atomic<int> fired{0};
    const auto started = std::chrono::steady_clock::now();
    // Atomic, because the timer thread writes it while the test thread reads it.
    std::atomic<std::chrono::steady_clock::duration> first{};
    HeartbeatTimer timer(std::chrono::milliseconds(30), [&] {
        if (fired++ == 0) first = std::chrono::steady_clock::now() - started;
    });
    while (fired < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer.cancel();
    const int atCancel = fired;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    // Cancel lets one handler already running finish but starts no new ones.
    EXPECT_LE(fired, atCancel + 1) << "a handler already running may finish, none starts later";
    EXPECT_GE(first.load(), std::chrono::milliseconds(30)) << "the first beat waits one interval";
}

TEST(InferenceThread, NamedWithItsStackAndRunningState) {
    std::atomic<bool> release{false};
    std::string name;
    size_t stack = 0;
    // The thread reads its own name and stack size. The 16-byte buffer fits the pthread name limit
    // of 15 characters plus the terminator.
    InferenceThread thread("inference", 4 * 1024 * 1024, [&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(thread.isRunning());
    release = true;
    while (thread.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(name, "inference");
    EXPECT_GE(stack, 4u * 1024 * 1024);
}
