/*
 * Runs the stream_wav.py example against the test worker on generated WAV files and checks its
 * exit code and printed events. writeWav produces a minimal PCM file. runExample runs the script
 * through a shell with stderr merged into stdout. The test then picks the JSON lines out of that
 * mixed output.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// A PCM WAV file of `seconds` of a tone (then silence), with the given layout.
void writeWav(const std::filesystem::path& path, int rate, int channels, int bits, double seconds) {
    // Two thirds of the frames carry a 300 Hz tone at amplitude 0.1 and the rest are silent; for
    // 3.0 s that is 2 s of tone, then 1 s of silence.
    const int frames = static_cast<int>(seconds * rate);
    const int bytesPerSample = bits / 8;
    const uint32_t dataBytes = static_cast<uint32_t>(frames * channels * bytesPerSample);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // The RIFF size counts everything after these 8 bytes: the 36 header bytes still to come plus
    // the data, for a 44-byte header overall.
    u32(36 + dataBytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    // Byte rate and block align follow from the layout; for 16-bit stereo at 44,100 Hz that is
    // 44,100 * 2 * 2 = 176,400 bytes per second and 4 bytes per frame.
    u32(static_cast<uint32_t>(rate * channels * bytesPerSample));
    u16(static_cast<uint16_t>(channels * bytesPerSample));
    u16(static_cast<uint16_t>(bits));
    out << "data";
    u32(dataBytes);
    for (int i = 0; i < frames; ++i) {
        const bool speech = i < frames * 2 / 3;
        const double v = speech ? std::sin(2 * M_PI * 300 * i / rate) * 0.1 : 0.0;
        for (int c = 0; c < channels; ++c) {
            // 16-bit samples are written signed, while 8-bit ones are unsigned, centred on 128.
            if (bits == 16) {
                u16(static_cast<uint16_t>(static_cast<int16_t>(v * 32767)));
            } else {
                out.put(static_cast<char>(128 + static_cast<int>(v * 127)));
            }
        }
    }
}

// The system interpreter when there is one: a version-manager shim in front of python3 costs seconds per start.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::pair<std::string, int> runExample(const std::string& arguments) {
    const std::string command = python() + " " VESK_SOURCE_DIR "/examples/stream_wav.py " VESK_TEST_WORKER " " + arguments +
                                " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // A child killed by a signal, or otherwise not exiting normally, is reported as -1.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(StreamWavExample, StreamsAFileAndPrintsTheEvents) {
    if (std::system((python() + " -c pass >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "python3 not available";
    const auto dir = std::filesystem::temp_directory_path() / ("vesk-example-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "model");
    struct Case {
        int rate;
        int channels;
        int bits;
        bool streams;
    };
    // The 16 kHz mono and the 44.1 kHz stereo files must both stream; the 8-bit file must be
    // refused with a nonzero exit and a message.
    for (const Case c : {Case{16000, 1, 16, true}, Case{44100, 2, 16, true}, Case{16000, 1, 8, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " + std::to_string(c.bits));
        writeWav(dir / "in.wav", c.rate, c.channels, c.bits, 3.0);
        const auto [output, code] = runExample((dir / "model").string() + " " + (dir / "in.wav").string() +
                                               " --language de --session ex");
        if (!c.streams) {
            EXPECT_NE(code, 0);
            EXPECT_NE(output.find("only 16-bit PCM is supported"), std::string::npos) << output;
            continue;
        }
        EXPECT_EQ(code, 0) << output;
        std::vector<json> events;
        // Only lines starting with '{' are taken as events, so other lines, such as stderr text
        // merged in by runExample, are skipped. The last line may lack a newline.
        for (size_t at = 0; at < output.size();) {
            const size_t end = output.find('\n', at);
            const std::string line = output.substr(at, end - at);
            if (!line.empty() && line[0] == '{') events.push_back(json::parse(line));
            at = end == std::string::npos ? output.size() : end + 1;
        }
        ASSERT_EQ(events.size(), 3u) << output;
        EXPECT_EQ(events[0]["type"], "ready");
        EXPECT_EQ(events[1]["type"], "final");
        EXPECT_EQ(events[1]["sessionId"], "ex");
        EXPECT_EQ(events[1]["language"], "de");
        // Expected length is the 2.0 s of tone plus 0.72 s, which is nine blocks of 1,280 samples
        // at 16 kHz, with 0.2 s of slack.
        EXPECT_NEAR(events[1]["t1"].get<double>() - events[1]["t0"].get<double>(), 2.0 + 0.72, 0.2);
        EXPECT_EQ(events[2]["type"], "stopped");
    }
    std::filesystem::remove_all(dir);
}
