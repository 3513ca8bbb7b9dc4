// Transcription generation on generated tiny checkpoints: token choice, the token budget (parameters and positional
// table), end-of-text handling, the output figures, multi-chunk assembly, verbose lines, audio the recognizer cannot
// use as it is (stereo, empty, too short, NaN), and determinism on real synthetic speech.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DSP.h"
#include "nn/Mask.h"
#include "recognizer/CohereTranscribe.h"
#include "recognizer/CohereTranscribeAudio.h"
#include "recognizer/CohereTranscribeDecoder.h"
#include "recognizer/CohereTranscribeEncoder.h"
#include "recognizer/CohereTranscribeTokenizer.h"
#include "recognizer/STTGenerateParameters.h"
#include "recognizer/STTOutput.h"
#include "tests/recognizer/test_compute_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace vesk::testing;

// Builds the settings every test here uses, varying only the token budget, the language, the chunk
// duration in seconds and the verbose flag. All other positional fields keep the same fixed values
// in every call.
STTGenerateParameters parameters(int64_t maxTokens, std::optional<std::string> language = "en",
                                 float chunkDuration = 1200.0f, bool verbose = false) {
    return STTGenerateParameters{maxTokens, 0.0f, 1.0f, 0, verbose, std::move(language), chunkDuration, 1.0f, 1.0f,
                                 32,        std::nullopt, 64, 0};
}

// Generated checkpoints are kept beside the test executable, keyed by the generator's modification time, so the
// many processes of one test run share them; a finished directory is moved into place in one rename.
fs::path makeModelDir(const std::string& name, const std::string& options) {
    // Resolving /proc/self/exe places the cache next to the running test binary, whatever the
    // working directory is.
    const auto root = fs::read_symlink("/proc/self/exe").parent_path() / "generated-models";
    // Editing the generator script changes its modification time, so a new set of directory names
    // is built and checkpoints from the old script are not reused.
    const auto stamp =
        std::to_string(static_cast<uint64_t>(fs::last_write_time(VESK_MAKE_MODEL_DIR).time_since_epoch().count()));
    const auto dir = root / (name + "-" + stamp);
    // An existing directory is taken as complete, because only a finished staging directory is
    // ever renamed to this name.
    if (fs::exists(dir)) return dir;
    // The process id in the staging name keeps processes that race to build the same checkpoint
    // from writing into one directory.
    const auto staging = root / (name + "-" + stamp + ".staging-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::string command = std::string(VESK_PYTHON) + " " + VESK_MAKE_MODEL_DIR + " " + staging.string() +
                                " --size tiny --seed 0 " + options;
    // A non-zero exit from the generator throws with the full command, so a broken Python setup
    // fails loudly instead of leaving a half-written directory in use.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("model generator failed: " + command);
    // When another process has already renamed its copy into place, the rename fails because the
    // target exists and is not empty. The error is caught here rather than thrown.
    std::error_code lostRace;
    fs::rename(staging, dir, lostRace);
    // The losing process deletes its own staging copy and uses the winner's directory, which was
    // built from the same generator, seed and options.
    if (lostRace) fs::remove_all(staging);
    return dir;
}

// Builds the shared checkpoints once for the whole suite, so each test only loads an existing
// directory.
class Generate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Empty options give the default tiny checkpoint with seed 0. Most tests use it.
        plainDir_ = makeModelDir("plain", "");
        // Nine prompt tokens leave room for two generated ones.
        shortDir_ = makeModelDir("short", "--set transf_decoder.config_dict.max_sequence_length=11");
    }

    // Makes every step pick `token`: a head with zero weights and a one-hot bias.
    static void forceToken(CohereTranscribeModel& model, int64_t token) {
        // This is a reference, so assigning to it below replaces the weight inside the model
        // itself.
        auto& weight = model.lmHead()->parameter("weight");
        auto bias = std::vector<float>(static_cast<size_t>(weight.shape(0)), 0.0f);
        // With zero weights the logits equal the bias whatever the decoder state is, so the token
        // with bias 10 beats every other entry, which is 0. The token must be below
        // weight.shape(0), the vocabulary size.
        bias[static_cast<size_t>(token)] = 10.0f;
        weight = mx::zeros_like(weight);
        model.lmHead()->parameter("bias") = fromValues(bias, {weight.shape(0)});
    }

    // Takes the first id of the encoding of "a" as an ordinary word token that never ends
    // generation.
    static int64_t wordToken(CohereTranscribeModel& model) { return model.tokenizer()->encode("a").front(); }
    // Takes the first id the tokenizer gives for the end-of-text marker.
    static int64_t eosToken(CohereTranscribeModel& model) { return model.tokenizer()->encode("<|endoftext|>").front(); }

    // Uniform values in [-0.3, 0.3] from a fixed seed, so a given seed gives the same audio on
    // every run.
    static mx::array noise(int samples, uint32_t seed = 1) { return randomArray({samples}, seed, -0.3f, 0.3f); }
    // Equal energy in every window, so the splitter cuts at whole seconds.
    static mx::array buzz(int samples) {
        std::vector<float> v(static_cast<size_t>(samples));
        // Samples alternate between +0.25 and -0.25, so any window holds the same energy.
        for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 2) ? 0.25f : -0.25f;
        return fromValues(v, {samples});
    }

    static inline fs::path plainDir_;
    static inline fs::path shortDir_;
};

// ---------------------------------------------------------------- sampling

TEST(Sample, TemperatureZeroTakesTheFirstLargestScore) {
    // Indices 7 and 9 tie at 3. Expecting 7 pins the tie to the lower index.
    std::vector<float> scores(12, 0.0f);
    scores[7] = 3.0f;
    scores[9] = 3.0f;
    // Rank 1, 2 and 3 inputs whose leading sizes are 1 must all reduce over the last axis and give
    // the same index.
    for (const auto& shape : std::vector<mx::Shape>{{12}, {1, 12}, {1, 1, 12}})
        EXPECT_EQ(CohereTranscribeModel::sample(fromValues(scores, shape), 0.0f), 7);
}

TEST(Sample, PositiveTemperatureDrawsFromTheScores) {
    // Every score except index 4 is -1e4. Even at temperature 2 the gap is 5000 after scaling, so
    // any other index has a vanishing probability and the draw is effectively fixed.
    std::vector<float> scores(12, -1e4f);
    scores[4] = 0.0f;
    for (float temperature : {0.5f, 1.0f, 2.0f})
        EXPECT_EQ(CohereTranscribeModel::sample(fromValues(scores, {1, 12}), temperature), 4);
}

TEST(Sample, HalfPrecisionScoresAreScaledInFloat32) {
    // Divided in float16, both scores pass 65504 and become equal infinities; in float32 the second stays far ahead.
    const auto scores = mx::astype(fromValues({59000.0f, 60000.0f}, {1, 2}), mx::float16);
    // At temperature 0.5 the float32 scores become 118000 and 120000, a gap of 2000. Eight draws
    // make a lucky pass unlikely.
    for (int draw = 0; draw < 8; ++draw) EXPECT_EQ(CohereTranscribeModel::sample(scores, 0.5f), 1);
}

// ---------------------------------------------------------------- one chunk

TEST_F(Generate, BudgetCapsTheTokensWhenEndOfTextNeverComes) {
    // The word token is forced and end-of-text never appears, so only the budget stops generation.
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    forceToken(*model, wordToken(*model));
    // Budget 0 must run no step and give empty text. Budgets 1 and 3 must give exactly that many
    // tokens.
    for (int64_t budget : {0, 1, 3}) {
        auto out = model->generate(noise(16000), parameters(budget));
        EXPECT_EQ(out.generationTokens, budget);
        EXPECT_EQ(out.promptTokens, 9);
        // The total is the 9 prompt tokens plus the generated ones, for example 9 + 3 = 12.
        EXPECT_EQ(out.totalTokens, 9 + budget);
        EXPECT_EQ(out.text.empty(), budget == 0);
    }
    auto out = model->generate(noise(16000), parameters(3));
    const auto k = wordToken(*model);
    // The text must be the plain decoding of the three forced tokens.
    EXPECT_EQ(out.text, model->tokenizer()->decode({k, k, k}));
}

TEST_F(Generate, PositionalTableLimitsTheBudget) {
    auto model = CohereTranscribeModel::fromDirectory(shortDir_);
    forceToken(*model, wordToken(*model));
    // The short checkpoint has a positional table of 11 entries. The 9 prompt tokens leave 11 - 9
    // = 2 positions, so a budget of 100 still yields 2 tokens.
    EXPECT_EQ(model->generate(noise(16000), parameters(100)).generationTokens, 2);
}

TEST_F(Generate, EndOfTextFirstGivesNoTokensAndNoText) {
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    forceToken(*model, eosToken(*model));
    auto out = model->generate(noise(16000), parameters(50));
    // The end-of-text token that stops the loop is not counted as generated, and it adds no
    // segments.
    EXPECT_EQ(out.generationTokens, 0);
    EXPECT_EQ(out.text, "");
    EXPECT_FALSE(out.segments.has_value());
}

TEST_F(Generate, FiguresAndLanguageOfTheResult) {
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    forceToken(*model, wordToken(*model));
    // With no language the result carries none, but the prompt is still 9 tokens long.
    auto absent = model->generate(noise(16000), parameters(4, std::nullopt));
    EXPECT_FALSE(absent.language.has_value());
    EXPECT_EQ(absent.promptTokens, 9);
    auto french = model->generate(noise(16000), parameters(4, "French"));
    EXPECT_EQ(french.language, std::optional<std::string>("French"));
    // The time and generation rate must be positive. The prompt rate is only required to be
    // non-negative.
    EXPECT_GT(french.totalTime, 0.0);
    EXPECT_GE(french.promptTps, 0.0);
    EXPECT_GT(french.generationTps, 0.0);
    EXPECT_GT(french.peakMemoryUsage, 0.0);
}

TEST_F(Generate, StereoIsAveragedBeforeTranscription) {
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    auto left = noise(16000, 5), right = noise(16000, 6);
    // Stacking on the last axis gives shape [16000, 2], which is samples by channels.
    auto stereo = mx::stack({left, right}, -1);
    // The reference mono signal is the per-sample mean of both channels.
    auto mono = mx::divide(mx::add(left, right), mx::array(2.0f));
    auto fromStereo = model->generate(stereo, parameters(12));
    auto fromMono = model->generate(mono, parameters(12));
    // No token is forced here, so the unmodified model's own choices must agree on both inputs.
    EXPECT_EQ(fromStereo.text, fromMono.text);
    EXPECT_EQ(fromStereo.generationTokens, fromMono.generationTokens);
}

TEST_F(Generate, UnusableAudioGivesDefinedText) {
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    // Transcribing one second of silence gives the text that every unusable input must reproduce.
    const auto silence = model->generate(mx::zeros({16000}), parameters(8)).text;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Empty audio, 10 samples, and all-NaN audio of 16000 and 5 samples must each give the silence
    // text. The shape is printed when an input fails.
    for (const auto& audio : {mx::zeros({0}), mx::zeros({10}), mx::full({16000}, nan), mx::full({5}, nan)}) {
        STTOutput out = model->generate(audio, parameters(8));
        EXPECT_EQ(out.text, silence) << audio.shape(0);
    }
    // Finite but so loud that the power spectrum overflows.
    EXPECT_EQ(model->generate(mx::full({16000}, 1e30f), parameters(8)).text, silence);
    // A single NaN at index 100 and an infinity at index 200 in otherwise valid noise.
    auto mixed = values(noise(16000));
    mixed[100] = nan;
    mixed[200] = std::numeric_limits<float>::infinity();
    auto repaired = mixed;
    repaired[100] = repaired[200] = 0.0f;
    // The text must match the same noise with those two samples set to 0. Non-finite samples
    // therefore act like zeros and do not spoil the rest of the audio.
    EXPECT_EQ(model->generate(fromValues(mixed, {16000}), parameters(8)).text,
              model->generate(fromValues(repaired, {16000}), parameters(8)).text);
}

TEST_F(Generate, VerboseReportsAudioAndPrompt) {
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    // Forcing end-of-text keeps token output out of stdout, so only the two header lines are
    // captured.
    forceToken(*model, eosToken(*model));
    ::testing::internal::CaptureStdout();
    model->generate(noise(8000), parameters(4, "en", 1200.0f, true));
    // The captured output must match exactly, including both trailing line feeds.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Audio: 16000 samples (1.0s)\nPrompt: 9 tokens\n");
}

// ---------------------------------------------------------------- several chunks

TEST_F(Generate, ChunkTextsAreJoinedByLineFeeds) {
    // The short checkpoint limits each chunk to 2 tokens, which makes the per-chunk counts
    // predictable.
    auto model = CohereTranscribeModel::fromDirectory(shortDir_);
    const auto k = wordToken(*model);
    forceToken(*model, k);
    const auto piece = model->tokenizer()->decode({k, k});
    ::testing::internal::CaptureStdout();
    // 40000 samples at 16 kHz are 2.5 s. With 1 s chunks and uniform energy the cuts fall at 1 s
    // and 2 s, which gives three chunks.
    auto out = model->generate(buzz(40000), parameters(100, "en", 1.0f, true));
    const auto printed = ::testing::internal::GetCapturedStdout();
    // Each chunk gives two tokens, and the chunk texts are joined with single line feeds and no
    // trailing one.
    EXPECT_EQ(out.text, piece + "\n" + piece + "\n" + piece);
    EXPECT_EQ(out.generationTokens, 6);
    // Three prompts of 9 give 27, and 27 + 6 generated tokens give 33.
    EXPECT_EQ(out.promptTokens, 27);
    EXPECT_EQ(out.totalTokens, 33);
    // The verbose start lines of the first and last chunk are looked for anywhere in the output.
    EXPECT_NE(printed.find("Processing chunk at 0.0s\n"), std::string::npos);
    EXPECT_NE(printed.find("Processing chunk at 2.0s\n"), std::string::npos);
}

TEST_F(Generate, RemainingBudgetCarriesAcrossChunks) {
    auto model = CohereTranscribeModel::fromDirectory(shortDir_);
    const auto k = wordToken(*model);
    forceToken(*model, k);
    // A budget of 3 lets the first chunk use 2 tokens and the second the remaining 1. The third
    // chunk starts with nothing left.
    auto out = model->generate(buzz(40000), parameters(3, "en", 1.0f));
    EXPECT_EQ(out.generationTokens, 3);
    EXPECT_EQ(out.promptTokens, 18);  // the third chunk is never transcribed
    EXPECT_EQ(out.text, model->tokenizer()->decode({k, k}) + "\n" + model->tokenizer()->decode({k}));
    // With no budget no chunk is run, so not even a prompt is counted.
    EXPECT_EQ(model->generate(buzz(40000), parameters(0, "en", 1.0f)).promptTokens, 0);
}

TEST_F(Generate, EmptyChunkTextsAreDropped) {
    auto model = CohereTranscribeModel::fromDirectory(shortDir_);
    // Every chunk ends at once, so every chunk text is empty and none contributes a line feed.
    forceToken(*model, eosToken(*model));
    auto out = model->generate(buzz(40000), parameters(100, "en", 1.0f));
    EXPECT_EQ(out.text, "");
    // The prompts of all three chunks are still counted although nothing was generated.
    EXPECT_EQ(out.promptTokens, 27);
}

// ---------------------------------------------------------------- real speech

// 16 kHz mono float samples of a spoken sentence, made with espeak-ng and sox.
std::vector<float> synthesizedSpeech() {
    // The process id in the directory name keeps parallel test processes from sharing files.
    const auto dir = fs::temp_directory_path() / ("vesk-speech-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto wav = dir / "speech.wav", raw = dir / "speech.raw";
    // sox runs only if espeak-ng succeeded. It converts to 16 kHz mono signed 16-bit raw samples
    // with no dithering (-D), so the samples are repeatable from run to run.
    const std::string command = "espeak-ng -w " + wav.string() + " 'hello world, this is a test' 2>/dev/null && " +
                                "sox -D " + wav.string() + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw.string();
    std::vector<float> samples;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        int16_t s = 0;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(static_cast<float>(s) / 32768.0f);
    }
    // The temporary directory is removed whether or not the tools ran. An empty result tells the
    // callers to skip.
    fs::remove_all(dir);
    return samples;
}

TEST_F(Generate, SpeechGivesTheSameTextOnEveryRun) {
    auto samples = synthesizedSpeech();
    // When the tools are missing, the test skips instead of failing.
    if (samples.empty()) GTEST_SKIP() << "espeak-ng or sox not available";
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    auto audio = fromValues(samples, {static_cast<int>(samples.size())});
    auto first = model->generate(audio, parameters(20));
    auto second = model->generate(audio, parameters(20));
    // A freshly loaded second instance must match too, which covers state kept between calls as
    // well as load-to-load differences.
    auto reloaded = CohereTranscribeModel::fromDirectory(plainDir_)->generate(audio, parameters(20));
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(first.text, reloaded.text);
    EXPECT_EQ(first.generationTokens, reloaded.generationTokens);
    // The unmodified model must produce some text on real speech.
    EXPECT_FALSE(first.text.empty());
}

// The generator stores one model in every dtype, naming and layout; the transcription must not notice.
TEST_F(Generate, CheckpointVariantsOfOneModelTranscribeAlike) {
    auto samples = synthesizedSpeech();
    if (samples.empty()) GTEST_SKIP() << "espeak-ng or sox not available";
    auto audio = fromValues(samples, {static_cast<int>(samples.size())});
    // The plain float32 checkpoint gives the reference text.
    const auto expected = CohereTranscribeModel::fromDirectory(plainDir_)->generate(audio, parameters(20)).text;
    const std::vector<std::pair<std::string, std::string>> variants{
        {"float16", "--dtype float16"},
        {"bfloat16", "--dtype bfloat16"},
        {"exported", "--prefixes checkpoint --qkv split --conv-layout channels-first"},
        {"q8", "--quantize 8"}};
    for (const auto& [name, options] : variants) {
        // Each variant is built through the same on-disk cache, so it is generated once per
        // generator version.
        auto model = CohereTranscribeModel::fromDirectory(makeModelDir(name, options));
        EXPECT_EQ(model->generate(audio, parameters(20)).text, expected) << name;
    }
}

// The greedy tokens of one pass, stepped through the model's parts the way the decoding loop steps them.
std::vector<int64_t> greedyTokens(const CohereTranscribeModel& model, const mx::array& audio, int steps) {
    // Repeats decoding outside generate: features, encoder, optional bridge, a prompt prefill
    // under a causal mask, then one cached step per token, always taking the argmax.
    const auto& config = model.config();
    // Slaney mel filters for 16 kHz audio with a 512-point FFT, one band per encoder input
    // feature, covering 0 to 8000 Hz.
    const auto filters = melFilters(16000, 512, static_cast<int>(config.encoder.featIn), 0.0f, 8000.0f,
                                    std::string("slaney"), MelScale::slaney);
    // A 400-sample window with a 160-sample hop is 25 ms and 10 ms at 16 kHz. Only the encoder's
    // first output is used.
    auto states = (*model.encoder())(CohereTranscribeAudio::computeFeatures(audio, filters, 512, 400, 160)).first;
    // Some checkpoints have no bridge projection. In that case the encoder states go to the
    // decoder unchanged.
    if (model.bridgeProj()) states = (*model.bridgeProj())(states);
    const auto& decoder = *model.decoder();
    const auto prompt = model.tokenizer()->buildPromptTokens("en", true, false);
    const int n = static_cast<int>(prompt.size());
    std::vector<int32_t> ids(prompt.begin(), prompt.end()), positions(ids.size());
    for (int i = 0; i < n; ++i) positions[i] = i;
    // The whole prompt is fed at positions 0..n-1 in one call. The returned cache holds those keys
    // and values for the steps that follow.
    auto [h, cache] = decoder.core()(decoder.embedding()(mx::array(ids.data(), {1, n}, mx::int32),
                                                         mx::array(positions.data(), {1, n}, mx::int32)),
                                     states, nn::additiveCausalMask(n), std::nullopt, std::nullopt);
    const int width = h.shape(2);
    // Only the hidden state of the last prompt position, flattened to width values, predicts the
    // first generated token.
    auto logits = (*model.lmHead())(mx::reshape(mx::slice(h, {0, n - 1, 0}, {1, n, width}), {width}));
    std::vector<int64_t> tokens;
    // Positions continue from n, because the prompt occupies 0..n-1. Each step feeds the token
    // just chosen as a single query, so no mask is passed.
    for (int32_t position = n; static_cast<int>(tokens.size()) < steps; ++position) {
        tokens.push_back(mx::argmax(logits, -1).item<uint32_t>());
        const auto token = static_cast<int32_t>(tokens.back());
        auto step = decoder.core()(decoder.embedding()(mx::array(&token, {1, 1}, mx::int32),
                                                       mx::array(&position, {1, 1}, mx::int32)),
                                   states, std::nullopt, std::nullopt, std::move(cache));
        // The cache is moved in and taken back at each step, so it grows by one position per
        // token.
        cache = std::move(step.second);
        logits = (*model.lmHead())(mx::reshape(step.first, {width}));
    }
    return tokens;
}

// A long greedy decode pinned token for token: 300 positions and no end-of-text, so 291 steps run over a growing
// cache, past the buffer release at 256 tokens, up to the end of the positional table; generate gives their text.
TEST_F(Generate, LongGreedyDecodeKeepsItsTokens) {
    auto samples = synthesizedSpeech();
    if (samples.empty()) GTEST_SKIP() << "espeak-ng or sox not available";
    // --suppress-eos keeps end-of-text from ever winning. Seed 1 gives weights unlike the plain
    // checkpoint, and a table of 300 positions minus the 9 prompt tokens gives 291 steps.
    auto model = CohereTranscribeModel::fromDirectory(
        makeModelDir("long-seed1", "--suppress-eos --seed 1 --set transf_decoder.config_dict.max_sequence_length=300"));
    const auto audio = fromValues(samples, {static_cast<int>(samples.size())});
    const std::vector<int64_t> pinned{
        359, 342, 194, 134, 194, 134, 194, 134, 194, 134, 194, 134, 194, 134, 176, 290, 238, 60, 131, 358, 60,
        131, 358, 60, 131, 358, 294, 35, 132, 308, 194, 194, 194, 194, 194, 344, 35, 132, 308, 194, 194, 194,
        194, 344, 35, 132, 308, 194, 344, 35, 132, 308, 194, 290, 344, 35, 297, 194, 290, 344, 35, 297, 194,
        290, 344, 35, 297, 194, 290, 344, 35, 297, 194, 290, 358, 60, 144, 53, 342, 194, 290, 344, 35, 132, 308,
        194, 290, 344, 35, 132, 308, 194, 290, 358, 60, 144, 53, 342, 194, 290, 358, 60, 144, 53, 342, 194, 290,
        344, 35, 132, 308, 194, 290, 344, 35, 132, 308, 194, 290, 358, 60, 144, 53, 342, 194, 290, 358, 60, 144,
        53, 342, 194, 290, 358, 290, 358, 60, 144, 53, 342, 53, 342, 194, 290, 344, 35, 132, 308, 194, 290, 344,
        35, 132, 308, 194, 290, 358, 60, 144, 53, 342, 194, 290, 358, 290, 358, 290, 344, 117, 243, 194, 290,
        358, 161, 255, 290, 358, 290, 358, 290, 358, 161, 255, 290, 358, 290, 358, 290, 358, 161, 255, 290, 358,
        161, 255, 290, 358, 161, 255, 290, 358, 161, 255, 290, 358, 161, 255, 290, 358, 290, 358, 161, 255, 290,
        358, 53, 342, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194,
        194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194,
        194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194,
        194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194, 194};
    // The manual loop must reproduce the pinned sequence exactly.
    const auto tokens = greedyTokens(*model, audio, 291);
    EXPECT_EQ(tokens, pinned);
    // A budget of 1000 is larger than the positional table allows, so generate must also stop
    // after 291 tokens and decode to the same text.
    auto out = model->generate(audio, parameters(1000));
    EXPECT_EQ(out.generationTokens, 291);
    EXPECT_EQ(out.text, model->tokenizer()->decode(pinned));
}

// Run by the test below in a child process with a given pool size; skipped in ordinary runs.
TEST_F(Generate, WritesSpeechTextForAThreadCount) {
    // The variable both switches this test into helper mode and names the file it writes to.
    const char* out = std::getenv("VESK_SPEECH_TEXT_OUT");
    if (!out) GTEST_SKIP() << "helper of SpeechTextDoesNotDependOnTheThreadCount";
    auto samples = synthesizedSpeech();
    auto model = CohereTranscribeModel::fromDirectory(plainDir_);
    // The text is written with no trailing line feed, so the parent compares the bare texts.
    std::ofstream(out) << model->generate(fromValues(samples, {static_cast<int>(samples.size())}), parameters(20)).text;
}

TEST_F(Generate, SpeechTextDoesNotDependOnTheThreadCount) {
    // The check is done in the parent, so no child process starts when the tools are missing.
    if (synthesizedSpeech().empty()) GTEST_SKIP() << "espeak-ng or sox not available";
    std::vector<std::string> texts;
    for (int threads : {1, 3}) {
        // The process id and thread count in the file name keep the two runs and parallel test
        // processes apart.
        const auto file = fs::temp_directory_path() /
                          ("vesk-speech-text-" + std::to_string(::getpid()) + "-" + std::to_string(threads));
        // Reruns this same binary filtered to the helper test, with VESK_THREADS set. Its stdout
        // is discarded, and only its exit status and the file count.
        const std::string command = "VESK_THREADS=" + std::to_string(threads) +
                                    " VESK_SPEECH_TEXT_OUT=" + file.string() + " " +
                                    fs::read_symlink("/proc/self/exe").string() +
                                    " --gtest_filter=Generate.WritesSpeechTextForAThreadCount > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(file);
        // Reads the whole file, including any line feeds in the text.
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove(file);
    }
    EXPECT_FALSE(texts[0].empty());
    // One thread and three threads must give identical text.
    EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace vesk
