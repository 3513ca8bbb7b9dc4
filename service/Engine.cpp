/*
 * Wraps a loaded speech recognizer for the service. It loads the recognizer, derives a model
 * version string, runs a warm-up call, and transcribes with fixed generation settings. The
 * real-time factor of the last transcription is kept behind its own mutex. A small UTF-8 decoder
 * serves both for validating the version file and for trimming Unicode white space from the
 * version and the recognizer's text.
 */
#include "service/Engine.h"

#include "audio/FileContents.h"

#include <chrono>
#include <optional>

namespace vesk {

namespace mx = mlx::core;

namespace {

constexpr double sampleRate = 16000.0;

// Decodes one UTF-8 code point at `pos`; nullopt for a malformed sequence.
std::optional<char32_t> decodeAt(const std::string& s, size_t pos, size_t& length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The lead byte fixes the sequence length and its payload bits. A stray continuation byte
    // (10xxxxxx) or a byte from 0xF8 up is rejected.
    const unsigned char lead = byte(pos);
    size_t count;
    char32_t cp;
    if (lead < 0x80) { count = 1; cp = lead; }
    else if ((lead & 0xE0) == 0xC0) { count = 2; cp = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { count = 3; cp = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { count = 4; cp = lead & 0x07; }
    else return std::nullopt;
    if (pos + count > s.size()) return std::nullopt;
    for (size_t i = 1; i < count; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Indexed by sequence length, this rejects overlong forms: C0 80 decodes to 0 with length 2,
    // which is below 0x80, so it fails. Surrogates and values above U+10FFFF fail too.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[count] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    length = count;
    return cp;
}

bool validUtf8(const std::string& s) {
    size_t length = 0;
    for (size_t pos = 0; pos < s.size(); pos += length)
        if (!decodeAt(s, pos, length)) return false;
    return true;
}

bool isUnicodeWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string readModelVersion(const std::filesystem::path& modelDir) {
    // A file that cannot be read whole (a directory, a FIFO, a device, one beyond the reader's limit, a read error)
    // counts as absent.
    try {
        const auto content = readFileContents(modelDir / "vesk-model-version");
        // A file with invalid UTF-8 also falls back to the directory name; valid content is
        // returned trimmed.
        if (validUtf8(content)) return trimUnicodeWhitespace(content);
    } catch (const std::filesystem::filesystem_error&) {
    }
    // The directory's own name; a trailing separator would make filename() empty.
    const auto name = modelDir.filename();
    // For "/models/foo/", filename() is empty, so the parent path "/models/foo" gives "foo".
    return name.empty() ? modelDir.parent_path().filename().string() : name.string();
}

}  // namespace

std::string trimUnicodeWhitespace(const std::string& text) {
    size_t begin = 0;
    size_t end = 0;
    size_t length = 0;
    bool seenContent = false;
    for (size_t pos = 0; pos < text.size(); pos += length) {
        const auto cp = decodeAt(text, pos, length);
        if (!cp) length = 1;  // a broken byte is content, never white space
        if (!cp || !isUnicodeWhitespace(*cp)) {
            if (!seenContent) begin = pos;
            seenContent = true;
            end = pos + length;
        }
    }
    return seenContent ? text.substr(begin, end - begin) : std::string();
}

static double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Members initialise in declaration order with model_ first, which is what makes the recognizer
// load before the version file is read. An empty clock falls back to the steady clock.
Engine::Engine(const std::filesystem::path& modelDir, const RecognizerLoader& loadRecognizer, Clock clock)
    : model_(loadRecognizer(modelDir)),
      clock_(clock ? std::move(clock) : Clock(monotonicSeconds)),
      modelVersion_(readModelVersion(modelDir)) {}

STTGenerateParameters Engine::generationParameters(const std::string& language) {
    // Only the language differs between calls; every other setting is a constant.
    return STTGenerateParameters{
        .maxTokens = 8192,
        .temperature = 0.0f,
        .topP = 0.95f,
        .topK = 0,
        .verbose = false,
        .language = language,
        .chunkDuration = 1200.0f,
        .minChunkDuration = 1.0f,
        .repetitionPenalty = 1.0f,
        .repetitionContextSize = 32,
        .kvBits = std::nullopt,
        .kvGroupSize = 64,
        .quantizedKVStart = 0,
    };
}

void Engine::warmUp() {
    // 16000 zero samples is one second at the 16 kHz rate used for the speed figure; the
    // recognizer's output is discarded.
    const std::vector<float> silence(16000, 0.0f);
    const mx::array audio(silence.data(), mx::Shape{static_cast<int>(silence.size())}, mx::float32);
    model_->generate(audio, generationParameters("en"));
}

std::string Engine::transcribe(const std::vector<float>& samples, const std::string& language) {
    const double started = clock_();
    const mx::array audio(samples.data(), mx::Shape{static_cast<int>(samples.size())}, mx::float32);
    const STTOutput output = model_->generate(audio, generationParameters(language));
    const double elapsed = clock_() - started;
    const double audioSec = static_cast<double>(samples.size()) / sampleRate;
    // Empty input keeps the previous figure. Elapsed time is floored at a millisecond, so 32000
    // samples (2 s) processed in 0.5 s store 4.0, and processed in 0.0001 s store 2000.
    if (audioSec > 0) {
        const double rtf = audioSec / (elapsed <= 0.001 ? 0.001 : elapsed);
        std::lock_guard guard(statsLock_);
        lastRtf_ = rtf;
    }
    return trimUnicodeWhitespace(output.text);
}

double Engine::lastRtf() const {
    std::lock_guard guard(statsLock_);
    return lastRtf_;
}

}  // namespace vesk
