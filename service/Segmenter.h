#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk {

// A span of speech cut from one session's sample stream. Times are seconds from the session's first sample.
struct Segment {
    int64_t id = 0;
    double t0 = 0;
    double t1 = 0;
    std::vector<float> samples;
    bool cappedByLength = false;
};

// Energy gate over fixed blocks: opens a segment at a speech block (with some silence before it), closes it after
// enough continuous silence (keeping it only with enough speech), and cuts it at a maximum length, continuing
// with the cut segment's last second. A plain value used by one thread.
class Segmenter {
public:
    struct Config {
        int64_t sampleRate = 16000;
        float silenceRms = 0.008f;
        double minSpeechSec = 0.4;
        double closeSilenceSec = 0.7;
        double maxSegmentSec = 30;
        double overlapCarrySec = 1.0;
        double preRollSec = 0.25;
        int64_t blockSamples = 1280;
    };

    Segmenter() : Segmenter(Config{}) {}
    explicit Segmenter(const Config& config);

    // The segments finished by these samples, in order; samples short of a whole block wait for the next call.
    std::vector<Segment> feed(const float* samples, size_t count);
    std::vector<Segment> feed(const std::vector<float>& samples) { return feed(samples.data(), samples.size()); }

    // Ends the open segment (taking in the waiting partial block) and returns it when it holds enough speech.
    std::optional<Segment> flush();

    // A copy of the open segment so far, waiting samples included, once it holds enough speech.
    std::optional<Segment> openSnapshot() const;

    const Config& config() const { return config_; }

private:
    std::optional<Segment> consume(const std::vector<float>& blockSamples);
    Segment makeSegment(std::vector<float> samples, bool capped) const;
    void endSegment();

    Config config_;
    std::vector<float> pending_;
    std::vector<float> preRoll_;
    bool inSpeech_ = false;
    double speechRun_ = 0;
    double silenceRun_ = 0;
    int64_t segmentStartSample_ = 0;
    int64_t absoluteSamples_ = 0;
    std::vector<float> block_;
    int64_t nextSegmentId_ = 1;
    int64_t currentSegmentId_ = 0;
};

}  // namespace vesk
