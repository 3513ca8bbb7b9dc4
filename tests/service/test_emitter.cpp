/*
 * Checks the emitter's output rules: each event becomes one JSON line on the output descriptor,
 * log text gets a prefix on the error descriptor, concurrent lines stay whole, and write failures
 * raise nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "CapturePipe.h"
#include "service/Emitter.h"

using namespace vesk;

using vesk::testing::CapturePipe;

TEST(Emitter, WritesOneLinePerEventAndPrefixedLogLines) {
    CapturePipe out;
    CapturePipe err;
    {
        Emitter emitter(out.writeFd, err.writeFd);
        emitter.emit(event::Stopped{"a"});
        emitter.emit(event::Heartbeat{std::nan(""), 0, 0});  // dropped, nothing written
        // The line feed inside the session id comes out escaped, so the event still fills exactly
        // one line.
        emitter.emit(event::Drained{"b\nc"});
        emitter.log("ignoring unknown argument --x");
    }
    EXPECT_EQ(out.finish(),
              "{\"sessionId\":\"a\",\"type\":\"stopped\"}\n{\"sessionId\":\"b\\nc\",\"type\":\"drained\"}\n");
    EXPECT_EQ(err.finish(), "[vesk-transcriber] ignoring unknown argument --x\n");
}

TEST(Emitter, LinesFromManyThreadsNeverInterleave) {
    CapturePipe out;
    Emitter emitter(out.writeFd, -1);
    const std::string longText(20'000, 'x');  // far beyond one atomic pipe write
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) emitter.emit(event::Final{{std::to_string(t), i, 0, 1, longText, "en"}});
        });
    for (auto& w : writers) w.join();
    const std::string text = out.finish();
    size_t lines = 0;
    // Every line must start with '{', end with '}' and hold the whole text; 4 threads times 25
    // events gives 100 lines.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        EXPECT_NE(line.find(longText), std::string::npos);
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, 100u);
}

// Passes if nothing throws or crashes: -1 is no descriptor, and every write to /dev/full fails.
TEST(Emitter, WriteFailureIsSilent) {
    Emitter emitter(-1, -1);
    emitter.emit(event::Stopped{"a"});
    emitter.log("nobody hears this");
    const int devFull = open("/dev/full", O_WRONLY);
    if (devFull >= 0) {
        Emitter::writeFully(devFull, "lost");
        close(devFull);
    }
}
