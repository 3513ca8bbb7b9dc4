/*
 * Splits a stream of samples into speech segments with an RMS energy gate. feed cuts the input
 * into fixed blocks and passes each full block to consume. consume keeps a short pre-roll of
 * silence, opens a segment on the first loud block, and closes it after enough trailing silence.
 * At the length cap it cuts the segment and carries an overlap into the next id. flush ends the
 * stream, and openSnapshot copies the open segment for partials. Ids and timestamps keep counting
 * across segments from absoluteSamples_.
 */
#include "service/Segmenter.h"

#include <cmath>

namespace vesk {

Segmenter::Segmenter(const Config& config) : config_(config) {
    block_.reserve(static_cast<size_t>(config_.blockSamples));
}

// Samples after the last full block wait in block_ for the next feed or flush; one call can return
// several segments.
std::vector<Segment> Segmenter::feed(const float* samples, size_t count) {
    std::vector<Segment> finished;
    const size_t blockSize = static_cast<size_t>(config_.blockSamples);
    for (size_t i = 0; i < count; ++i) {
        block_.push_back(samples[i]);
        if (block_.size() == blockSize) {
            if (auto segment = consume(block_)) finished.push_back(std::move(*segment));
            block_.clear();
        }
    }
    return finished;
}

// Times come from segmentStartSample_. For example, a start at sample 48 000 with 32 000 samples
// at 16 kHz gives t0 3 s and t1 5 s.
Segment Segmenter::makeSegment(std::vector<float> samples, bool capped) const {
    const double sr = static_cast<double>(config_.sampleRate);
    Segment segment;
    segment.id = currentSegmentId_;
    segment.t0 = static_cast<double>(segmentStartSample_) / sr;
    segment.t1 = static_cast<double>(segmentStartSample_ + static_cast<int64_t>(samples.size())) / sr;
    segment.samples = std::move(samples);
    segment.cappedByLength = capped;
    return segment;
}

// Keeps the id counters and absoluteSamples_, so the next segment continues the numbering and the
// timeline.
void Segmenter::endSegment() {
    pending_.clear();
    preRoll_.clear();
    inSpeech_ = false;
    speechRun_ = 0;
    silenceRun_ = 0;
}

std::optional<Segment> Segmenter::consume(const std::vector<float>& blockSamples) {
    const int64_t n = static_cast<int64_t>(blockSamples.size());
    const double sr = static_cast<double>(config_.sampleRate);
    const int64_t before = absoluteSamples_;
    absoluteSamples_ += n;
    const double blockSec = static_cast<double>(n) / sr;

    // Single precision, in sample order: the gate's decisions must not depend on the compiler's choice of
    // accumulator.
    float sum = 0.0f;
    for (const float s : blockSamples) sum += s * s;
    const float mean = sum / static_cast<float>(n);
    const float rms = std::sqrt(mean);
    const bool speech = rms >= config_.silenceRms;  // a NaN level compares false: silent

    // Once in speech, every block is appended, silent ones included, so the trailing silence is
    // part of the segment.
    if (inSpeech_) {
        pending_.insert(pending_.end(), blockSamples.begin(), blockSamples.end());
        if (speech) {
            speechRun_ += blockSec;
            silenceRun_ = 0;
        } else {
            silenceRun_ += blockSec;
        }
        // A segment with less than minSpeechSec of speech is discarded when silence closes it, but
        // its id stays used.
        if (silenceRun_ >= config_.closeSilenceSec) {
            std::optional<Segment> result;
            if (speechRun_ >= config_.minSpeechSec) result = makeSegment(std::move(pending_), false);
            endSegment();
            return result;
        }
        // For example, if maxSegmentSec were 30 and overlapCarrySec 1 at 16 kHz, a 30 s segment
        // would be emitted and its last 16 000 samples would open the next id. That id's start is
        // set back by those samples, so its t0 overlaps the cut.
        if (static_cast<double>(pending_.size()) / sr >= config_.maxSegmentSec) {
            const size_t carry = static_cast<size_t>(config_.overlapCarrySec * sr);
            std::vector<float> continuation(
                pending_.end() - static_cast<std::ptrdiff_t>(std::min(carry, pending_.size())), pending_.end());
            Segment cut = makeSegment(std::move(pending_), true);
            pending_ = std::move(continuation);
            preRoll_.clear();
            silenceRun_ = 0;
            // Set so that the continuation is kept even if silence closes it straight away.
            speechRun_ = config_.minSpeechSec;
            currentSegmentId_ = nextSegmentId_++;
            segmentStartSample_ = absoluteSamples_ - static_cast<int64_t>(pending_.size());
            return cut;
        }
        return std::nullopt;
    }

    // Silence outside speech only refreshes the pre-roll, which is trimmed to its newest
    // preRollSec of samples.
    if (!speech) {
        preRoll_.insert(preRoll_.end(), blockSamples.begin(), blockSamples.end());
        const size_t keep = static_cast<size_t>(config_.preRollSec * sr);
        if (preRoll_.size() > keep) preRoll_.erase(preRoll_.begin(), preRoll_.end() - static_cast<std::ptrdiff_t>(keep));
        return std::nullopt;
    }

    inSpeech_ = true;
    speechRun_ = blockSec;
    silenceRun_ = 0;
    currentSegmentId_ = nextSegmentId_++;
    // The start moves back by the pre-roll. For example, a loud block at sample 16 000 with 4 800
    // pre-roll samples starts at 11 200.
    segmentStartSample_ = before - static_cast<int64_t>(preRoll_.size());
    pending_ = std::move(preRoll_);
    pending_.insert(pending_.end(), blockSamples.begin(), blockSamples.end());
    preRoll_.clear();
    return std::nullopt;
}

// Counts the unfinished block in absoluteSamples_ and adds it to the open segment without gating
// it. With no open segment, endSegment discards it.
std::optional<Segment> Segmenter::flush() {
    if (!block_.empty()) {
        absoluteSamples_ += static_cast<int64_t>(block_.size());
        pending_.insert(pending_.end(), block_.begin(), block_.end());
        block_.clear();
    }
    std::optional<Segment> result;
    if (inSpeech_ && speechRun_ >= config_.minSpeechSec) result = makeSegment(std::move(pending_), false);
    endSegment();
    return result;
}

// Copies the open segment plus the unfinished block without changing any state. Its id and t0
// match the final segment's unless a length cut comes first.
std::optional<Segment> Segmenter::openSnapshot() const {
    if (!inSpeech_ || speechRun_ < config_.minSpeechSec) return std::nullopt;
    std::vector<float> samples;
    samples.reserve(pending_.size() + block_.size());
    samples.insert(samples.end(), pending_.begin(), pending_.end());
    samples.insert(samples.end(), block_.begin(), block_.end());
    return makeSegment(std::move(samples), false);
}

}  // namespace vesk
