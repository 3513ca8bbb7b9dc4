/*
 * Turns raw audio into a transcript. generate averages channels to mono, zeroes non-finite samples
 * and splits long audio into chunks, then runs each chunk through generateSingleChunk.
 * generateSingleChunk calls encodeAndPrefill, which computes log-mel features, runs the encoder
 * and optional bridge projection, and feeds the language prompt through the decoder in one pass
 * that fills the key/value cache. The loop then samples one token at a time and feeds each back
 * with the cache until end-of-text or the token budget runs out. Chunk results are joined line by
 * line, with token counts and times summed; the tokenizer must be loaded first or encodeAndPrefill
 * throws.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/DSP.h"
#include "audio/UnicodeText.h"
#include "nn/Mask.h"
#include "recognizer/AudioChunkSplitter.h"
#include "recognizer/CohereTranscribe.h"
#include "recognizer/CohereTranscribeAudio.h"
#include "recognizer/CohereTranscribeDecoder.h"
#include "recognizer/CohereTranscribeEncoder.h"
#include "recognizer/CohereTranscribeTokenizer.h"
#include "recognizer/STTGenerateParameters.h"
#include "recognizer/STTOutput.h"

namespace mx = mlx::core;

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Framing of the feature extraction in samples, passed unchanged to computeFeatures.
constexpr int kFftSize = 512;
constexpr int kWindowLength = 400;
constexpr int kHopLength = 160;
// Passed straight to splitAudioIntoChunks, which gives them their meaning.
constexpr float kSearchExpandSec = 5.0f;
constexpr float kMinWindowMs = 100.0f;
// The mlx buffer cache is released every 256 decoded tokens, which bounds memory held during a
// long decode without paying for a clear on each step.
constexpr size_t kClearCacheEvery = 256;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string trimmed(const std::string& text) {
    return std::string(unicode::trimCodePoints(text, unicode::isWhiteSpace));
}

std::string fixedOne(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Scores of the next token: batch 0, last position of h [1, T, H], through the output head.
mx::array lastLogits(const mx::array& h, const nn::Linear& lmHead) {
    // The slice {0, t-1, 0}..{1, t, width} is [1, 1, width], reshaped to [width], so the head
    // returns one score vector; for h [1, 9, H] only row 8 is read.
    const int t = h.shape(1), width = h.shape(2);
    return lmHead(mx::reshape(mx::slice(h, {0, t - 1, 0}, {1, t, width}), {width}));
}

// Non-finite samples would turn every feature, and so every token, into noise; they are taken as silence.
mx::array finiteSamples(const mx::array& audio) {
    auto finite = mx::isfinite(audio);
    // When every sample is finite the input is returned as it is, with no extra where in the
    // graph.
    if (mx::all(finite).item<bool>()) return audio;
    return mx::where(finite, audio, mx::zeros_like(audio));
}

}  // namespace

// State handed from encodeAndPrefill to the decoding loop: the cross-attention input, the prompt
// length, the scores for the next token, the cache (empty when prefill was skipped) and the start
// time used for total timing.
struct CoherePrefillContext {
    mx::array adapterOut;
    int64_t promptLength;
    mx::array logits;
    std::optional<CohereTranscribeDecoderKVCache> cache;
    Clock::time_point startTime;
};

int64_t CohereTranscribeModel::sample(const mx::array& logits, float temperature) {
    // Squeeze turns [1, V] into [V], and a scalar is reshaped to [1], so argmax and categorical
    // always see one axis of scores.
    auto scores = logits.ndim() >= 2 ? mx::squeeze(logits) : logits;
    if (scores.ndim() == 0) scores = mx::reshape(scores, {1});
    // A temperature of exactly zero is greedy: the highest score wins and no random state is used.
    if (temperature == 0.0f) return static_cast<int64_t>(mx::argmax(scores, -1).item<uint32_t>());
    // A float32 scalar, as a plain number is to mlx: half-precision scores are scaled in float32 and cannot overflow.
    auto scaled = mx::expand_dims(mx::divide(scores, mx::array(temperature)), 0);
    // categorical takes the scaled scores as unnormalised log-probabilities; dividing by 0.5
    // doubles every gap between scores and so sharpens the draw.
    auto drawn = mx::random::categorical(scaled, -1);
    return static_cast<int64_t>(mx::reshape(drawn, {-1}).item<uint32_t>());
}

CoherePrefillContext CohereTranscribeModel::encodeAndPrefill(const mx::array& audio, const STTGenerateParameters& p) {
    const auto startTime = Clock::now();
    if (!tokenizer_) throw std::logic_error("CohereTranscribeTokenizer must be loaded before generation");

    const int sampleRate = static_cast<int>(config_.sampleRate);
    // The filters span 0 Hz to half the sample rate with featIn bands; at 16000 Hz the top edge is
    // 8000 Hz.
    auto filters = melFilters(sampleRate, kFftSize, static_cast<int>(config_.encoder.featIn), 0.0f,
                              static_cast<float>(sampleRate) / 2.0f, std::string("slaney"), MelScale::slaney);
    auto features = CohereTranscribeAudio::computeFeatures(audio, filters, kFftSize, kWindowLength, kHopLength);
    // Samples so loud that their power overflows leave non-finite bands; those read as silent bands instead.
    features = mx::where(mx::isfinite(features), features, mx::zeros_like(features));
    // No lengths are passed, so every frame counts as valid; the returned lengths are discarded.
    auto encoded = (*encoder_)(features).first;
    // Without a bridge projection the encoder output goes to the decoder as it is.
    auto adapterOut = bridgeProj_ ? (*bridgeProj_)(encoded) : encoded;

    // The prompt always asks for punctuation and no timestamps; the language defaults to "en".
    const auto prompt = tokenizer_->buildPromptTokens(p.language.value_or("en"), true, false);
    const auto n = static_cast<int64_t>(prompt.size());
    // The logits start as zeros of vocabulary size so the context is complete even when prefill is
    // skipped; in that case the cache stays empty and no token is sampled from them.
    CoherePrefillContext ctx{adapterOut, n, mx::zeros({static_cast<int>(config_.vocabSize)}), std::nullopt,
                             startTime};

    // Without a prompt there is no position to read scores from, and a prompt longer than the positional table
    // has no rows for its tail: such a pass generates nothing.
    if (n == 0 || n > config_.decoder().maxSequenceLength) {
        // Only the encoder output is evaluated here; the empty cache makes generateSingleChunk set
        // a zero budget.
        mx::eval(ctx.adapterOut);
    } else {
        std::vector<int32_t> ids(prompt.begin(), prompt.end());
        std::vector<int32_t> positions(ids.size());
        // The prompt occupies positions 0 … n-1, so the first generated token takes position n.
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
        const int length = static_cast<int>(n);
        auto idArray = mx::array(ids.data(), mx::Shape{1, length}, mx::int32);
        auto positionArray = mx::array(positions.data(), mx::Shape{1, length}, mx::int32);
        // The mask is built in float32 and cast to the encoder output's dtype, so adding it to the
        // attention scores does not promote them.
        auto mask = mx::astype(nn::additiveCausalMask(length, mx::float32), adapterOut.dtype());

        auto x = decoder_->embedding()(idArray, positionArray);
        // With no cache passed in, the core builds one covering the whole prompt and returns it
        // with the hidden states.
        auto [h, cache] = decoder_->core()(x, adapterOut, mask, std::nullopt, std::nullopt);
        ctx.logits = lastLogits(h, *lmHead_);
        ctx.cache = std::move(cache);

        // Logits and every cached self- and cross-attention key/value go to one evaluation, so the
        // prefill is computed here and decoding steps start from materialised tensors.
        std::vector<mx::array> outputs{ctx.logits};
        for (const auto& layer : ctx.cache->layers) {
            if (layer.selfKeys && layer.selfValues) {
                outputs.push_back(*layer.selfKeys);
                outputs.push_back(*layer.selfValues);
            }
            if (layer.crossKeys && layer.crossValues) {
                outputs.push_back(*layer.crossKeys);
                outputs.push_back(*layer.crossValues);
            }
        }
        mx::eval(outputs);
    }

    if (p.verbose) {
        // The sample count is the first axis, and a scalar counts as one; 48000 samples at 16000
        // Hz print as "3.0s".
        const int samples = audio.ndim() > 0 ? audio.shape(0) : 1;
        printLine("Audio: " + std::to_string(samples) + " samples (" +
                  fixedOne(static_cast<double>(samples) / static_cast<double>(sampleRate)) + "s)");
        printLine("Prompt: " + std::to_string(n) + " tokens");
    }
    return ctx;
}

STTOutput CohereTranscribeModel::generateSingleChunk(const mx::array& audio, const STTGenerateParameters& p) {
    auto ctx = encodeAndPrefill(audio, p);
    const auto decodeStart = Clock::now();

    const auto eosIds = tokenizer_->encode("<|endoftext|>");
    // An exact special-token text encodes to its single id; if the text encodes to nothing, 0 is
    // used as end-of-text.
    const int64_t eos = eosIds.empty() ? 0 : eosIds.front();
    // Example: a table of 1024 positions and a 9-token prompt leave 1015; maxTokens 200 gives 200,
    // and a prompt at or past the table's length gives 0.
    int64_t budget = std::min(p.maxTokens, std::max<int64_t>(0, config_.decoder().maxSequenceLength - ctx.promptLength));
    // An empty cache means prefill was skipped, so nothing may be decoded.
    if (!ctx.cache) budget = 0;

    std::vector<int64_t> tokens;
    for (int64_t i = 0; i < budget; ++i) {
        // The first iteration samples from the prefill's scores; later ones from the previous
        // step's.
        const int64_t token = sample(ctx.logits, p.temperature);
        tokens.push_back(token);
        // The loop stops after recording end-of-text or the last budgeted token, so no decoder
        // pass is spent on scores that would never be read.
        if (token == eos || i == budget - 1) break;

        const int32_t id = static_cast<int32_t>(token);
        // The token sampled at step i sits at position promptLength + i; with a 9-token prompt the
        // first one is at 9.
        const int32_t position = static_cast<int32_t>(ctx.promptLength + i);
        auto x = decoder_->embedding()(mx::array(&id, mx::Shape{1, 1}, mx::int32),
                                       mx::array(&position, mx::Shape{1, 1}, mx::int32));
        // The cache is moved into the call and back out, so ctx.cache is empty between these two
        // lines.
        auto [h, cache] = decoder_->core()(x, ctx.adapterOut, std::nullopt, std::nullopt, std::move(ctx.cache));
        ctx.cache = std::move(cache);
        ctx.logits = lastLogits(h, *lmHead_);
        // Evaluating each step keeps the lazy graph one step deep and lets sample read the scores.
        mx::eval(ctx.logits);
        if (tokens.size() % kClearCacheEvery == 0) mx::clear_cache();
    }
    // End-of-text is dropped from the transcript and so from the generated count.
    if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();

    const auto text = trimmed(tokenizer_->decode(tokens));
    const auto end = Clock::now();
    const double totalTime = secondsBetween(ctx.startTime, end);
    const double decodeTime = secondsBetween(decodeStart, end);
    // The buffer cache is released after every chunk, not only every kClearCacheEvery tokens.
    mx::clear_cache();

    const auto generated = static_cast<int64_t>(tokens.size());
    // Prompt throughput divides by the whole time including feature extraction and encoding,
    // generation throughput by decoding time only; peak memory is reported in units of 1e9 bytes.
    return STTOutput{text,
                     std::nullopt,
                     p.language,
                     ctx.promptLength,
                     generated,
                     ctx.promptLength + generated,
                     totalTime > 0 ? static_cast<double>(ctx.promptLength) / totalTime : 0.0,
                     decodeTime > 0 ? static_cast<double>(generated) / decodeTime : 0.0,
                     totalTime,
                     static_cast<double>(mx::get_peak_memory()) / 1e9};
}

STTOutput CohereTranscribeModel::generate(const mx::array& audio, const STTGenerateParameters& p) {
    // Channels on the last axis are averaged, so [N, 2] becomes [N]; any other rank is flattened
    // to one axis.
    auto mono = audio.ndim() >= 2 ? mx::mean(audio, -1) : audio;
    if (mono.ndim() != 1) mono = mx::flatten(mono);
    mono = finiteSamples(mono);

    const auto chunks = splitAudioIntoChunks(mono, static_cast<int>(config_.sampleRate), p.chunkDuration,
                                             p.minChunkDuration, kSearchExpandSec, kMinWindowMs);
    // With zero chunks the whole mono signal is decoded, and with one chunk its samples are, in a
    // single pass.
    if (chunks.size() < 2) return generateSingleChunk(chunks.empty() ? mono : chunks.front().first, p);

    // maxTokens is one budget shared by all chunks: with 100 and a first chunk using 60, the
    // second may use 40 and any after that are skipped once it is spent.
    int64_t remaining = p.maxTokens;
    std::vector<STTOutput> results;
    for (const auto& [samples, offset] : chunks) {
        if (remaining < 1) break;
        if (p.verbose) printLine("Processing chunk at " + fixedOne(offset) + "s");
        // Each chunk keeps the caller's sampling settings and language, with the budget replaced
        // by what remains; the trailing fields take the fixed values written here.
        STTGenerateParameters chunkParameters{remaining, p.temperature, p.topP, p.topK, p.verbose, p.language,
                                              p.chunkDuration, p.minChunkDuration, 1.0f, 32, std::nullopt, 64, 0};
        results.push_back(generateSingleChunk(samples, chunkParameters));
        remaining = std::max<int64_t>(0, remaining - results.back().generationTokens);
    }

    std::string text;
    int64_t promptTokens = 0, generationTokens = 0, totalTokens = 0;
    double totalTime = 0.0, peak = 0.0;
    for (const auto& r : results) {
        const auto piece = trimmed(r.text);
        // Empty pieces are skipped, so silent chunks add no blank lines.
        if (!piece.empty()) text += (text.empty() ? "" : "\n") + piece;
        promptTokens += r.promptTokens;
        generationTokens += r.generationTokens;
        totalTokens += r.totalTokens;
        totalTime += r.totalTime;
        peak = std::max(peak, r.peakMemoryUsage);
    }
    // Both rates in the combined result divide by the summed total time, unlike a single chunk's
    // generation rate, which uses decoding time.
    return STTOutput{text,
                     std::nullopt,
                     p.language,
                     promptTokens,
                     generationTokens,
                     totalTokens,
                     totalTime > 0 ? static_cast<double>(promptTokens) / totalTime : 0.0,
                     totalTime > 0 ? static_cast<double>(generationTokens) / totalTime : 0.0,
                     totalTime,
                     peak};
}

}  // namespace vesk
