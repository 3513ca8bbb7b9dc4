// Recognizer tokenizer: special tokens read from tokenizer_config.json (ids, odd keys), whole-text encoding, decoding
// without special ids, the language table and the prompt, and the order and kinds of construction failures.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recognizer/CohereTranscribeTokenizer.h"
#include "tests/audio/SpecialFiles.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int64_t>;

// The position in this list fixes each special's id through specialId: the first entry is 1 and
// the last is 14, because id 0 goes to <unk>.
const std::vector<std::string> kSpecials{"<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                                         "<|emo:undefined|>", "<|en|>", "<|ja|>", "<|zh|>", "<|ko|>", "<|pnc|>",
                                         "<|nopnc|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>",
                                         "<|nodiarize|>"};
const std::vector<std::string> kWords{"\u2581", "\u2581hello", "\u2581world", "h", "e", "l", "o"};

// Ids: 0 <unk>, 1.. the specials (as control pieces), then the words.
int64_t specialId(const std::string& text) {
    // Linear search; the index gets 1 added to step over <unk>, so "<|startofcontext|>" at index 1
    // maps to 2.
    for (size_t i = 0; i < kSpecials.size(); ++i)
        if (kSpecials[i] == text) return static_cast<int64_t>(i + 1);
    // A name not in the table gives -100, which is outside every id the model and the configs use,
    // so a misspelled name makes the expectation fail instead of matching something.
    return -100;
}
int64_t wordId(const std::string& text) {
    for (size_t i = 0; i < kWords.size(); ++i)
        if (kWords[i] == text) return static_cast<int64_t>(kSpecials.size() + 1 + i);
    return -100;
}

// Each test gets its own scratch directory holding a copy of the shared SentencePiece model and a
// freshly written tokenizer_config.json.
class TokenizerDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep the directories of parallel runs and of
        // sibling tests apart.
        dir_ = fs::temp_directory_path() /
               ("vesk-tokenizer-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes anything left by an earlier run that ended before TearDown with
        // the same process id and test name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The model file is written once per suite (the generator is a Python process) and copied where needed.
    static void SetUpTestSuite() {
        // One model path per process, shared by every test of the suite.
        modelFile_ = fs::temp_directory_path() / ("vesk-tokenizer-" + std::to_string(::getpid()) + ".model");
        // A Python list literal of (piece, score, kind) tuples; <unk> comes first so that it gets
        // id 0.
        std::string pieces = "[('<unk>', 0.0, 'unknown')";
        for (const auto& s : kSpecials) pieces += ", ('" + s + "', 0.0, 'control')";
        for (size_t i = 0; i < kWords.size(); ++i)
            pieces += ", ('" + kWords[i] + "', " + std::to_string(-1.0 - 0.1 * static_cast<double>(i)) + ", 'normal')";
        pieces += "]";
        // The helper module spm_writer is imported from the parent directory of
        // VESK_MAKE_MODEL_DIR.
        const fs::path tools = fs::path(VESK_MAKE_MODEL_DIR).parent_path();
        const auto script = fs::temp_directory_path() / ("vesk-tokenizer-" + std::to_string(::getpid()) + ".py");
        // Streaming a std::filesystem::path writes it in double quotes, so both paths arrive in
        // the script as Python string literals.
        std::ofstream(script) << "import sys\nsys.path.insert(0, " << tools << ")\nfrom spm_writer import write_model\n"
                              << "write_model(" << modelFile_ << ", " << pieces << ")\n";
        // A nonzero exit status of the interpreter fails the suite setup before any test can read
        // a missing model.
        ASSERT_EQ(std::system((std::string(VESK_PYTHON) + " " + script.string()).c_str()), 0);
        fs::remove(script);
    }
    // The shared model is removed once, after every test of the suite has run.
    static void TearDownTestSuite() { fs::remove(modelFile_); }

    // copy_file with default options throws if the destination already exists, so a test calls
    // this at most once.
    void writeModel() { fs::copy_file(modelFile_, dir_ / "tokenizer.model"); }

    void writeConfig(const nlohmann::json& added) {
        // The extra top-level "x" key shows that keys other than added_tokens_decoder do not stop
        // construction.
        std::ofstream(dir_ / "tokenizer_config.json") << nlohmann::json{{"added_tokens_decoder", added}, {"x", 1}}.dump();
    }

    // Keys are the same decimal ids the model gives the control pieces, so the config id and the
    // SentencePiece id of each special agree; texts in skip are left out.
    nlohmann::json allSpecials(const std::vector<std::string>& skip = {}) {
        nlohmann::json added = nlohmann::json::object();
        for (const auto& s : kSpecials)
            if (std::find(skip.begin(), skip.end(), s) == skip.end())
                added[std::to_string(specialId(s))] = {{"content", s}, {"special", true}};
        return added;
    }

    // Construction reads both files straight away and throws if either is missing or malformed, as
    // the last test checks.
    CohereTranscribeTokenizer make() { return CohereTranscribeTokenizer(dir_, CohereTranscribeConfig{}); }

    fs::path dir_;
    static inline fs::path modelFile_;
};

TEST_F(TokenizerDir, PromptIsNineIdsWithTheLanguageTwice) {
    writeModel();
    writeConfig(allSpecials());
    auto tokenizer = make();
    // Turns special names into their ids so that the expected prompts read as token texts.
    auto ids = [](std::vector<std::string> texts) {
        Ids out;
        for (const auto& t : texts) out.push_back(specialId(t));
        return out;
    };
    // With "en", punctuation on and timestamps off, the prompt has nine ids and the language tag
    // at positions 3 and 4.
    EXPECT_EQ(tokenizer.buildPromptTokens("en", true, false),
              ids({"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
                   "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"}));
    // The second flag swaps <|pnc|> for <|nopnc|> and the third swaps <|notimestamp|> for
    // <|timestamp|>; the other slots stay put.
    EXPECT_EQ(tokenizer.buildPromptTokens("ja", false, true),
              ids({"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|ja|>", "<|ja|>", "<|nopnc|>",
                   "<|noitn|>", "<|timestamp|>", "<|nodiarize|>"}));
}

TEST_F(TokenizerDir, LanguagesByCodeOrNameInAnyCaseElseEnglish) {
    writeModel();
    writeConfig(allSpecials());
    auto tokenizer = make();
    // Codes and English names match in any ASCII case; "auto", an unknown code, the empty string,
    // a region suffix, a leading space and a non-ASCII capital all fall back to <|en|>.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"en", "<|en|>"},    {"EN", "<|en|>"},     {"English", "<|en|>"}, {"Japanese", "<|ja|>"},
        {"JA", "<|ja|>"},    {"zh", "<|zh|>"},     {"CHINESE", "<|zh|>"}, {"KoReAn", "<|ko|>"},
        {"auto", "<|en|>"},  {"xx", "<|en|>"},     {"", "<|en|>"},        {"en-US", "<|en|>"},
        {" ja", "<|en|>"},   {"\u00c9N", "<|en|>"}};
    for (const auto& [language, token] : cases) {
        auto prompt = tokenizer.buildPromptTokens(language, true, false);
        // The size is checked first so that indexing positions 3 and 4 cannot run past a short
        // prompt.
        ASSERT_EQ(prompt.size(), 9u) << language;
        EXPECT_EQ(prompt[3], specialId(token)) << language;
        EXPECT_EQ(prompt[4], specialId(token)) << language;
    }
}

TEST_F(TokenizerDir, MissingPromptTokensAreSkippedInOrder) {
    writeModel();
    // Every special except <|emo:undefined|> is declared.
    writeConfig(allSpecials({"<|emo:undefined|>"}));
    auto prompt = make().buildPromptTokens("en", true, false);
    // The absent token leaves no gap or placeholder: eight ids remain, in the same order as
    // before.
    EXPECT_EQ(prompt, (Ids{specialId("<|startofcontext|>"), specialId("<|startoftranscript|>"), specialId("<|en|>"),
                           specialId("<|en|>"), specialId("<|pnc|>"), specialId("<|noitn|>"),
                           specialId("<|notimestamp|>"), specialId("<|nodiarize|>")}));
}

TEST_F(TokenizerDir, WithoutAddedTokensThePromptIsEmptyAndSpecialsGoToSentencePiece) {
    writeModel();
    // An empty added_tokens_decoder object is accepted, and then no text counts as special.
    writeConfig(nlohmann::json::object());
    auto tokenizer = make();
    EXPECT_TRUE(tokenizer.buildPromptTokens("en", true, false).empty());
    EXPECT_TRUE(tokenizer.specialIDs().empty());
    // Without a config entry the text is not matched to the control piece; SentencePiece splits it
    // into several pieces, and the first of them is not id 1.
    const auto eos = tokenizer.encode("<|endoftext|>");
    EXPECT_GT(eos.size(), 1u);
    EXPECT_NE(eos.front(), specialId("<|endoftext|>"));
}

TEST_F(TokenizerDir, OnlyWholeSpecialTextsEncodeToTheirId) {
    writeModel();
    writeConfig(allSpecials());
    auto tokenizer = make();
    // A text that equals a special's content exactly encodes to that one id.
    EXPECT_EQ(tokenizer.encode("<|en|>"), (Ids{specialId("<|en|>")}));
    // Ordinary text goes through SentencePiece: 16 and 17 here.
    EXPECT_EQ(tokenizer.encode("hello world"), (Ids{wordId("\u2581hello"), wordId("\u2581world")}));
    // A special token inside a longer text is not looked up: the whole text goes to SentencePiece.
    const auto sentencePiece = SentencePieceTokenizer::from(dir_ / "tokenizer.model");
    // The reference is the plain SentencePiece encoding, with byte fallback, of the same mixed
    // text.
    const auto mixed = sentencePiece->encodeWithByteFallback("<|en|> hello");
    EXPECT_EQ(tokenizer.encode("<|en|> hello"), Ids(mixed.begin(), mixed.end()));
    // This keeps the comparison meaningful, since it shows the special inside the text was split
    // rather than turned into a single id.
    EXPECT_GT(mixed.size(), 1u);
}

TEST_F(TokenizerDir, DecodeDropsEverySpecialId) {
    writeModel();
    writeConfig(allSpecials());
    auto tokenizer = make();
    const auto hello = wordId("\u2581hello"), world = wordId("\u2581world"), en = specialId("<|en|>");
    // Every id in the special set is dropped before SentencePiece decoding, which turns the
    // boundary marks into spaces and gives "hello world".
    EXPECT_EQ(tokenizer.decode({en, hello, specialId("<|pnc|>"), world}), "hello world");
    // A sequence made only of specials, repeats included, decodes to the empty string, as does the
    // empty sequence below.
    EXPECT_EQ(tokenizer.decode({en, en, specialId("<|endoftext|>")}), "");
    EXPECT_EQ(tokenizer.decode({}), "");
}

TEST_F(TokenizerDir, KeysAreSignedDecimalIdsOrMinusOne) {
    writeModel();
    // Accepted keys are an optional sign followed by decimal digits within the int64 range; an
    // exponent, surrounding spaces, a doubled sign, the empty key, letters, or INT64_MAX + 1 all
    // give -1.
    const std::vector<std::pair<std::string, int64_t>> cases{
        {"+7", 7},     {"-3", -3},   {"007", 7},   {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"1e3", -1},   {" 5", -1},   {"5 ", -1},   {"+-5", -1},  {"", -1},
        {"abc", -1},   {"9223372036854775808", -1}};
    nlohmann::json added = nlohmann::json::object();
    // The entries carry no "special" field, yet they are still read as special tokens.
    for (size_t i = 0; i < cases.size(); ++i) added[cases[i].first] = {{"content", "<|t" + std::to_string(i) + "|>"}};
    writeConfig(added);
    auto tokenizer = make();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(tokenizer.specialTokenToID().at("<|t" + std::to_string(i) + "|>"), cases[i].second) << cases[i].first;
    // Every rejected key maps to -1, and -1 then sits in the special set like any other id.
    EXPECT_TRUE(tokenizer.specialIDs().count(-1));
    // Because -1 is in that set, decode drops it as well.
    EXPECT_EQ(tokenizer.decode({-1, wordId("\u2581hello")}), "hello");
}

TEST_F(TokenizerDir, DuplicateContentKeepsTheLowestId) {
    writeModel();
    // A JSON object visits its keys in string order, here "12", "30", "5", so id 5 comes last; it
    // still wins, which shows ids are compared by value rather than taken by first or last
    // appearance.
    writeConfig({{"12", {{"content", "<|en|>"}}}, {"5", {{"content", "<|en|>"}}}, {"30", {{"content", "<|en|>"}}}});
    auto tokenizer = make();
    EXPECT_EQ(tokenizer.encode("<|en|>"), (Ids{5}));
    // The higher duplicates are not kept as extra special ids either.
    EXPECT_EQ(tokenizer.specialIDs(), (std::set<int64_t>{5}));
}

TEST_F(TokenizerDir, ConstructionFailsOnTheFirstMissingOrBadFile) {
    // Checks that an error names the file, carries the expected system error code and includes
    // that code's text in what().
    const auto expectFileError = [&](const std::string& file, std::errc reason) {
        try {
            make();
            ADD_FAILURE() << "constructed with an unreadable " << file;
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.path1().filename(), file);
            EXPECT_EQ(e.code(), std::make_error_code(reason)) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::make_error_code(reason).message()), std::string::npos) << e.what();
        }
    };
    // tokenizer.model is read first: with both files missing the model file is the one reported.
    try {
        // An empty directory: nothing has been written yet.
        make();
        FAIL() << "constructed without files";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1().filename(), "tokenizer.model");
    }
    // With the model present, the config is the next file to fail.
    writeModel();
    try {
        make();
        FAIL() << "constructed without tokenizer_config.json";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1().filename(), "tokenizer_config.json");
    }
    // Present but unreadable: the system's own reason for this very file, never a parse error of nothing.
    fs::create_directory(dir_ / "tokenizer_config.json");
    // A directory at the config path must surface as the system's is-a-directory error.
    expectFileError("tokenizer_config.json", std::errc::is_a_directory);
    fs::remove(dir_ / "tokenizer_config.json");
    // A socket exists but cannot be opened; it is named for what it is, as a FIFO or a device would be.
    testing::makeSpecialFile(dir_ / "tokenizer_config.json", testing::SpecialFile::socket);
    try {
        make();
        ADD_FAILURE() << "constructed with a socket as tokenizer_config.json";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1().filename(), "tokenizer_config.json");
        // This reason comes as a custom message in the error code rather than as a standard errno
        // text.
        EXPECT_EQ(e.code().message(), "a socket, not a regular file") << e.what();
    }
    fs::remove(dir_ / "tokenizer_config.json");
    // A relative link named tokenizer_config.json that points to itself, so opening it loops until
    // the system gives up.
    fs::create_symlink("tokenizer_config.json", dir_ / "tokenizer_config.json");
    expectFileError("tokenizer_config.json", std::errc::too_many_symbolic_link_levels);
    fs::remove(dir_ / "tokenizer_config.json");

    // Each text fails at a different step: not JSON, a top-level array, no added_tokens_decoder, a
    // decoder that is an array, an entry that is a string, a content that is a number, and an
    // entry without content.
    const std::vector<std::string> badConfigs{"not json", "[]", "{}", R"({"added_tokens_decoder": []})",
                                              R"({"added_tokens_decoder": {"1": "x"}})",
                                              R"({"added_tokens_decoder": {"1": {"content": 3}}})",
                                              R"({"added_tokens_decoder": {"1": {}}})"};
    for (const auto& text : badConfigs) {
        // The file is overwritten on each round, so only one bad text is present at a time.
        std::ofstream(dir_ / "tokenizer_config.json") << text;
        EXPECT_THROW(make(), nlohmann::json::exception) << text;
    }
}

}  // namespace
}  // namespace vesk
