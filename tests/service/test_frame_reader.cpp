/*
 * Tests the frame reader over pipes fed by a writer thread: malformed streams fail with a set
 * error kind and exact message, well-formed frames arrive whole however the bytes are split, end
 * of input is clean only at a frame boundary, interrupted reads are retried, and audio payloads
 * decode to scaled floats.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "FrameBytes.h"
#include "service/FrameReader.h"
#include "service/ProtocolError.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Feeds `bytes` into a pipe from a thread (in pieces of `piece` bytes), then closes it.
class PipeFeed {
public:
    // Writing from a thread lets a payload larger than the pipe's buffer go through while the test
    // reads; piece limits each write, down to one byte.
    explicit PipeFeed(std::vector<uint8_t> bytes, size_t piece = 1 << 20) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        readFd = fds[0];
        writer_ = std::thread([fd = fds[1], bytes = std::move(bytes), piece] {
            for (size_t at = 0; at < bytes.size();) {
                const size_t n = std::min(piece, bytes.size() - at);
                const ssize_t written = write(fd, bytes.data() + at, n);
                if (written <= 0) break;
                at += static_cast<size_t>(written);
            }
            close(fd);
        });
    }
    // Closes the read end, then joins the writer, so the thread never outlives the feed.
    ~PipeFeed() {
        close(readFd);
        writer_.join();
    }
    int readFd;

private:
    std::thread writer_;
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) append(out, p);
    return out;
}

// One malformed stream: its bytes, the error kind expected and the exact message.
struct BadStreamCase {
    const char* name;
    std::vector<uint8_t> bytes;
    ProtocolError::Kind kind;
    std::string text;
};

}  // namespace

TEST(FrameReader, BadStreamsFailWithTheirExactText) {
    // Type is checked before length, so type 7 with 4,000,000 bytes reports the type; 320,000 is
    // the largest payload accepted, so 320,001 fails, and 0xFFFFFFFF is printed unsigned.
    const std::vector<BadStreamCase> cases = {
        {"three header bytes", {1, 0, 0}, ProtocolError::Kind::truncatedFrame, "EOF mid-frame"},
        {"payload missing", header(1, 10), ProtocolError::Kind::truncatedFrame, "EOF mid-frame"},
        {"payload cut short", concat({header(2, 10), {'{', '}'}}), ProtocolError::Kind::truncatedFrame,
         "EOF mid-frame"},
        {"type 3", header(3, 0), ProtocolError::Kind::unknownFrameType, "unknown frame type 0x3"},
        {"type 0", header(0, 0), ProtocolError::Kind::unknownFrameType, "unknown frame type 0x0"},
        {"type 0xAB", header(0xAB, 0), ProtocolError::Kind::unknownFrameType, "unknown frame type 0xab"},
        {"type judged before length", header(7, 4'000'000), ProtocolError::Kind::unknownFrameType,
         "unknown frame type 0x7"},
        {"one byte over", header(1, 320'001), ProtocolError::Kind::oversizedFrame,
         "oversized frame (320001 bytes) \xE2\x80\x94 stream desynced"},
        {"largest length is not negative", header(2, 0xFFFFFFFFu), ProtocolError::Kind::oversizedFrame,
         "oversized frame (4294967295 bytes) \xE2\x80\x94 stream desynced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pipe per case, so no bytes carry over between cases.
        PipeFeed feed(c.bytes);
        const FrameReader reader{feed.readFd};
        try {
            reader.readFrame();
            ADD_FAILURE() << "no error";
        } catch (const ProtocolError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(FrameReader, ReadFailureCarriesTheErrorNumber) {
    // Reading a directory descriptor fails with EISDIR, which the message must carry as a number.
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    const FrameReader reader{directory};
    try {
        reader.readFrame();
        ADD_FAILURE() << "no error";
    } catch (const ProtocolError& e) {
        EXPECT_EQ(e.kind(), ProtocolError::Kind::readFailed);
        EXPECT_EQ(std::string(e.what()), "stdin read failed (errno " + std::to_string(EISDIR) + ")");
    }
    close(directory);
}

TEST(FrameReader, FramesThenCleanEnd) {
    std::vector<uint8_t> payload(320'000);
    // i * 7 wraps modulo 256, giving varied bytes that expose any misplaced copy.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    PipeFeed feed(concat({frame(1, {}), frame(2, {'{', '}'}), frame(1, payload), frame(2, {})}));
    const FrameReader reader{feed.readFd};

    auto first = reader.readFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, FrameType::audio);
    EXPECT_TRUE(first->payload.empty());
    auto second = reader.readFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, FrameType::control);
    EXPECT_EQ(second->payload, (std::vector<uint8_t>{'{', '}'}));
    auto largest = reader.readFrame();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->payload, payload);
    auto emptyControl = reader.readFrame();
    ASSERT_TRUE(emptyControl);
    EXPECT_EQ(emptyControl->type, FrameType::control);
    // After the last whole frame the stream ends, so the reader gives nullopt rather than an
    // error.
    EXPECT_FALSE(reader.readFrame());
}

TEST(FrameReader, EmptyInputIsACleanEnd) {
    PipeFeed feed({});
    // No bytes at all is a clean end, unlike three header bytes, which fail as truncated.
    EXPECT_FALSE((FrameReader{feed.readFd}.readFrame()));
}

TEST(FrameReader, PayloadArrivingOneBytePerReadIsAssembledWhole) {
    const std::vector<uint8_t> payload = {'{', '"', 'c', 'm', 'd', '"', ':', '"', 's', 't', 'o', 'p', '"', '}'};
    // Piece 1 makes every write a single byte, so the reader must join many short reads into one
    // payload.
    PipeFeed feed(frame(2, payload), 1);
    const auto got = FrameReader{feed.readFd}.readFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, payload);
}

TEST(FrameReader, ReadExactlyOfZeroReadsNothing) {
    PipeFeed feed({9});
    const FrameReader reader{feed.readFd};
    // A zero-byte read returns an empty vector and consumes nothing, so the next read still gets
    // the 9.
    EXPECT_TRUE(reader.readExactly(0, false)->empty());
    EXPECT_EQ(*reader.readExactly(1, false), std::vector<uint8_t>{9});
}

namespace {
void ignoreSignal(int) {}
}  // namespace

TEST(FrameReader, InterruptedReadsAreRetried) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the blocked read fails with EINTR
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::optional<Frame> got;
    std::string error;
    std::thread readerThread([&] {
        try {
            got = FrameReader{fds[0]}.readFrame();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    const auto bytes = frame(1, {1, 2, 3, 4});
    // Three bytes, part of the header, go first, so the reader is blocked mid-frame when five
    // signals arrive 10 ms apart; the rest then completes the frame.
    ASSERT_EQ(write(fds[1], bytes.data(), 3), 3);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(readerThread.native_handle(), SIGUSR1);
    }
    ASSERT_EQ(write(fds[1], bytes.data() + 3, bytes.size() - 3), static_cast<ssize_t>(bytes.size() - 3));
    readerThread.join();
    close(fds[0]);
    close(fds[1]);
    // Restores the previous handler so later tests see SIGUSR1 as before.
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(error, "");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(AudioSamples, LittleEndianSixteenBitScaledBy2ToTheMinus15) {
    // An odd trailing byte is dropped: 11 bytes give 5 samples and one byte gives none; exact
    // float comparison holds because scaling by a power of two is exact.
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<float>>> cases = {
        {{}, {}},
        {{0x7F}, {}},
        {{0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x40, 0x55},
         {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f, 0.5f}},
    };
    for (const auto& [payload, samples] : cases) EXPECT_EQ(audioSamples(payload), samples);
}
