// Tokenizer throughput: unigram and BPE encoding of 10 KB (and 100 KB) of text, decoding of 10,000 ids.
// The vocabulary is synthetic but shaped like a trained one: every prefix of a few thousand
// words with the meta symbol in front, their inner pieces, single characters and byte pieces.

#include "audio/SentencePieceTokenizer.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kMeta = "\xE2\x96\x81";

std::vector<std::string> words() {
    const std::vector<std::string> syllables = {"ka", "to", "ri", "ne", "su", "mo", "la", "pe", "an", "in", "er",
                                                "st", "th", "qu", "\xC3\xA9", "\xC3\xBC", "ch", "ou", "ai", "gr"};
    std::mt19937 random(42);
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        const int length = 1 + static_cast<int>(random() % 4);
        for (int s = 0; s < length; ++s) word += syllables[random() % syllables.size()];
        out.push_back(word);
    }
    return out;
}

std::shared_ptr<vesk::SentencePieceTokenizer> makeTokenizer(bool bpe) {
    std::set<std::string> texts;
    for (const std::string& word : words()) {
        const std::string spaced = kMeta + word;
        for (std::size_t end = kMeta.size() + 1; end <= spaced.size(); ++end) texts.insert(spaced.substr(0, end));
        for (std::size_t begin = 0; begin + 2 <= word.size(); begin += 2) texts.insert(word.substr(begin, 2));
    }
    for (char c = 'a'; c <= 'z'; ++c) texts.insert(std::string(1, c));
    nlohmann::json vocab = nlohmann::json::array({nlohmann::json::array({"<unk>", 0.0})});
    std::mt19937 random(7);
    std::uniform_real_distribution<float> score(-12.0f, -1.0f);
    for (const std::string& text : texts) {
        // Sorted texts put longer ones later; with scores only weakly tied to length, merges and
        // the lattice both have real choices to make.
        vocab.push_back(nlohmann::json::array({text, score(random) - 0.01f * static_cast<float>(text.size())}));
    }
    for (int b = 0; b < 256; ++b) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        vocab.push_back(nlohmann::json::array({text, -20.0}));
    }
    nlohmann::json description = {{"model", {{"unk_id", 0}, {"vocab", vocab}, {"type", bpe ? "BPE" : "Unigram"}}}};
    return vesk::SentencePieceTokenizer::fromTokenizerJSON(description);
}

std::string textOf(std::size_t kilobytes) {
    const std::vector<std::string> vocabulary = words();
    std::mt19937 random(3);
    std::string text;
    while (text.size() < kilobytes * 1024) {
        text += vocabulary[random() % vocabulary.size()];
        // Some words the vocabulary cannot cover, for the byte fallback.
        text += random() % 50 == 0 ? "\xE6\x97\xA5 " : " ";
    }
    return text;
}

void encode(benchmark::State& state, bool bpe) {
    const auto tokenizer = makeTokenizer(bpe);
    const std::string text = textOf(static_cast<std::size_t>(state.range(0)));
    std::size_t ids = 0;
    for (auto _ : state) {
        const std::vector<int> encoded = tokenizer->encodeWithByteFallback(text);
        ids = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["vocab"] = tokenizer->vocabularySize();
}

void BM_UnigramEncode(benchmark::State& state) { encode(state, false); }
void BM_BPEEncode(benchmark::State& state) { encode(state, true); }

void BM_Decode10000Ids(benchmark::State& state) {
    const auto tokenizer = makeTokenizer(false);
    std::mt19937 random(5);
    std::vector<int> ids(10000);
    for (int& id : ids) id = static_cast<int>(random() % static_cast<unsigned>(tokenizer->vocabularySize()));
    for (auto _ : state) {
        const std::string text = tokenizer->decode(ids);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}

void BM_ConstructFromDescription(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(makeTokenizer(false).get());
}

}  // namespace

// Argument: kilobytes of text; the larger size shows that the cost grows linearly.
BENCHMARK(BM_UnigramEncode)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BPEEncode)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode10000Ids)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructFromDescription)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
