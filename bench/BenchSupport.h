#pragma once

// What the recognizer and worker benchmarks share: the generated checkpoints of the shapes the speed targets are
// stated for, one spoken utterance of about 10 s, and the process's resident-memory figures.
//
// The checkpoints are made once per generator version beside the benchmark executables (bench/ of the build tree)
// and reused by later runs; making them takes a minute or more.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/recognizer/ModelDirFixture.h"

namespace vesk::bench {

// The "large" preset: encoder d_model 512, 8 layers, 8 heads, feed-forward x4, conv kernel 9, subsampling
// channels 256; decoder hidden 384, inner 1536, 6 heads, 4 layers, 448 positions; 16384 pieces. Random weights
// would stop at an end-of-text token whenever they happen to pick it, so that token is suppressed and every
// segment decodes to the token budget (448 positions less the 9 prompt tokens).
inline const testing::ModelDirs& largeModels() {
    static const testing::ModelDirs dirs(
        "bench", {{"float32", {"--size", "large", "--seed", "1", "--suppress-eos"}},
                  {"q4", {"--size", "large", "--seed", "1", "--suppress-eos", "--quantize", "4", "--group-size", "64"}}});
    return dirs;
}

// Directory of the large model with `bits` 32 (float32) or 4 (affine, group 64).
inline std::filesystem::path largeModelDir(int bits) { return largeModels()[bits == 4 ? "q4" : "float32"]; }

inline int64_t weightBytes(const std::filesystem::path& dir) {
    int64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".safetensors") bytes += static_cast<int64_t>(entry.file_size());
    return bytes;
}

// 16 kHz mono samples of one English sentence of about 10.2 s by espeak-ng (through sox); empty when either
// tool is missing.
inline const std::vector<float>& utterance() {
    static const std::vector<float> samples = [] {
        std::vector<float> out;
        const auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-speech-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto wav = dir / "speech.wav", raw = dir / "speech.raw";
        const std::string command =
            "espeak-ng -w " + wav.string() +
            " 'the quick brown fox jumps over the lazy dog, and then it runs far away into the quiet forest, where "
            "the tall trees whisper softly in the evening wind while the birds sing their last songs' 2>/dev/null && "
            "sox -D " + wav.string() + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw.string();
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(raw, std::ios::binary);
            int16_t s = 0;
            while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(static_cast<float>(s) / 32768.0f);
        }
        std::filesystem::remove_all(dir);
        return out;
    }();
    return samples;
}

// The utterance repeated to `seconds` of audio.
inline std::vector<float> speech(double seconds) {
    const auto& once = utterance();
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < out.size() && !once.empty(); ++i) out[i] = once[i % once.size()];
    return out;
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline int64_t statusBytes(const std::string& field, const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    std::string key;
    while (in >> key) {
        if (key == field + ":") {
            int64_t kb = -1;
            in >> kb;
            return kb * 1024;
        }
        std::getline(in, key);
    }
    return -1;
}

// Starts a new peak: the high-water mark of resident memory becomes the current resident size.
inline void resetPeakResident(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

}  // namespace vesk::bench
