/*
 * Cuts a waveform into transcription chunks. Each boundary starts at a nominal chunk length and
 * moves to the quietest stretch nearby, found by a sliding energy scan in host memory. Chunks are
 * then sliced, and short ones are zero-padded.
 */
#include "recognizer/AudioChunkSplitter.h"

#include <algorithm>
#include <cstdint>

namespace mx = mlx::core;

namespace vesk {

namespace {

// Truncates toward zero: 16000 Hz and 0.5 s give 8000 samples.
int64_t samplesOf(int sampleRate, float amount) { return static_cast<int64_t>(static_cast<float>(sampleRate) * amount); }

mx::array padToLength(const mx::array& chunk, int64_t length) {
    const int64_t have = chunk.shape(0);
    // A chunk already at or beyond length is returned unchanged; only the end of axis 0 is padded.
    if (length - have < 1) return chunk;
    return mx::pad(chunk, {0}, mx::Shape{0}, mx::Shape{static_cast<int>(length - have)});
}

// Start of the quietest window of `windowSamples` within samples [lo, hi), as its centre.
int64_t quietestCut(const mx::array& audio, int64_t lo, int64_t hi, int64_t windowSamples) {
    auto range = mx::contiguous(mx::astype(mx::slice(audio, {static_cast<int>(lo)}, {static_cast<int>(hi)}),
                                           mx::float32));
    // Evaluated and read on the host, so only this search range is materialised.
    mx::eval(range);
    const float* s = range.data<float>();
    const int64_t count = hi - lo;
    const float reciprocal = 1.0f / static_cast<float>(windowSamples);

    float sum = 0.0f;
    for (int64_t i = 0; i < windowSamples; ++i) sum += s[i] * s[i];
    float bestEnergy = reciprocal * sum;
    int64_t best = 0;
    // Slides one sample at a time, adding the entering square and dropping the leaving one; strict
    // < keeps the earliest of equal windows. The caller ensures count > windowSamples, so the
    // first window fits.
    for (int64_t i = 1; i <= count - windowSamples; ++i) {
        const float entering = s[i + windowSamples - 1];
        const float leaving = s[i - 1];
        sum = sum + (entering * entering - leaving * leaving);
        const float energy = reciprocal * sum;
        if (energy < bestEnergy) {
            bestEnergy = energy;
            best = i;
        }
    }
    // E.g. lo 1000, best 200 and window 400 return 1400.
    return lo + best + windowSamples / 2;
}

}  // namespace

std::vector<AudioChunk> splitAudioIntoChunks(const mx::array& audio, int sampleRate, float chunkDuration,
                                             float minChunkDuration, float searchExpandSec, float minWindowMs) {
    // Channels on the last axis are averaged, and any remaining extra axes are flattened into one.
    auto mono = audio.ndim() >= 2 ? mx::mean(audio, -1) : audio;
    if (mono.ndim() != 1) mono = mx::flatten(mono);

    const int64_t n = mono.shape(0);
    const float duration = static_cast<float>(n) / static_cast<float>(sampleRate);
    const int64_t chunkSamples = samplesOf(sampleRate, chunkDuration);
    const int64_t searchSamples = samplesOf(sampleRate, searchExpandSec);
    const int64_t windowSamples =
        static_cast<int64_t>(static_cast<float>(sampleRate) * minWindowMs / 1000.0f);
    const int64_t minChunkSamples = samplesOf(sampleRate, minChunkDuration);

    // The whole input becomes one chunk at offset 0, padded only when it is under
    // minChunkDuration.
    if (duration <= chunkDuration) {
        auto chunk = duration < minChunkDuration ? padToLength(mono, minChunkSamples) : mono;
        return {{chunk, 0.0f}};
    }

    std::vector<AudioChunk> chunks;
    if (n <= 0) return chunks;
    auto offsetOf = [&](int64_t start) { return static_cast<float>(start) / static_cast<float>(sampleRate); };
    auto piece = [&](int64_t from, int64_t to) {
        return padToLength(mx::slice(mono, {static_cast<int>(from)}, {static_cast<int>(to)}), minChunkSamples);
    };

    int64_t start = 0;
    while (true) {
        const int64_t nominal = start + chunkSamples;
        if (nominal >= n) {
            chunks.emplace_back(piece(start, n), offsetOf(start));
            return chunks;
        }
        // At 16 kHz with 30 s chunks and a 5 s search from start 0, the search spans samples
        // 400000 to 560000, clipped to [start, n).
        const int64_t lo = std::max(nominal - searchSamples, start);
        const int64_t hi = std::min(nominal + searchSamples, n);
        int64_t cut = nominal;
        // A range too narrow for the window, or a zero window, keeps the nominal cut.
        if (hi - lo > windowSamples && windowSamples >= 1) cut = quietestCut(mono, lo, hi, windowSamples);
        // Every chunk but the last covers at least one second, whatever the search found.
        const int64_t end = std::max(cut, start + sampleRate);
        chunks.emplace_back(piece(start, std::min(end, n)), offsetOf(start));
        // Stops once the cut reaches the end; otherwise the next chunk starts at it.
        if (end >= n) return chunks;
        start = end;
    }
}

}  // namespace vesk
