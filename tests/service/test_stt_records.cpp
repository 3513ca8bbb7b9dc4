/*
 * Checks the speech-to-text record types by their text forms and stored fields.
 * STTOutput::description prints numbers with fixed decimals and leaves out a missing language.
 * STTGenerationInfo::summary derives the prompt rate from tokens and time. STTError gives the same
 * prefixed message through both description() and what(). Each test loops over a table of values
 * and expected texts.
 */
#include <gtest/gtest.h>

#include "recognizer/STTError.h"
#include "recognizer/STTGenerateParameters.h"
#include "recognizer/STTGeneration.h"
#include "recognizer/STTGenerationInfo.h"
#include "recognizer/STTOutput.h"

using namespace vesk;

TEST(STTOutput, DescriptionLines) {
    // Rates print with two decimals, so 1234.5678 becomes 1234.57 and 0.004 becomes 0.00. The
    // second case has no language, so its language line is missing. Segments never appear in the
    // text, and negative counts and times print as given.
    const std::vector<std::pair<STTOutput, std::string>> cases = {
        {STTOutput{"hello", std::nullopt, "en", 12, 5, 99, 1234.5678, 0.004, 2.345, 1.5},
         "STTOutput:\n  text: hello\n  language: en\n  prompt_tokens: 12\n  generation_tokens: 5\n"
         "  total_tokens: 99\n  prompt_tps: 1234.57\n  generation_tps: 0.00\n  total_time: 2.35s\n"
         "  peak_memory_usage: 1.50 GB"},
        {STTOutput{"", std::vector<std::map<std::string, std::any>>{{{"start", 0.5}}}, std::nullopt, -1, 0, 0, 0, 0,
                   -0.5, 0},
         "STTOutput:\n  text: \n  prompt_tokens: -1\n  generation_tokens: 0\n  total_tokens: 0\n"
         "  prompt_tps: 0.00\n  generation_tps: 0.00\n  total_time: -0.50s\n  peak_memory_usage: 0.00 GB"},
    };
    for (const auto& [output, text] : cases) EXPECT_EQ(output.description(), text);
}

TEST(STTGenerationInfo, Summary) {
    // The prompt rate is tokens over prompt time, and a zero time gives the same rate as 0.001 s,
    // so 10 tokens make 10000.00 tokens/s. Times print with three decimals (1.23456 → 1.235). Peak
    // memory prints with no fixed decimals, so 3.0 prints as 3.
    const std::vector<std::pair<STTGenerationInfo, std::string>> cases = {
        {{10, 20, 0.0, 1.23456, 16.2, 0.25},
         "Prompt:     10 tokens, 10000.00 tokens/s, 0.000s\nGeneration: 20 tokens, 16.20 tokens/s, 1.235s\n"
         "Peak Memory Usage: 0.25 GB"},
        {{8, 0, 2.0, 0.0, 0.0, 3.0},
         "Prompt:     8 tokens, 4.00 tokens/s, 2.000s\nGeneration: 0 tokens, 0.00 tokens/s, 0.000s\n"
         "Peak Memory Usage: 3 GB"},
        {{1, 1, 0.001, 1, 1, 0.1}, "Prompt:     1 tokens, 1000.00 tokens/s, 0.001s\nGeneration: 1 tokens, "
                                   "1.00 tokens/s, 1.000s\nPeak Memory Usage: 0.1 GB"},
    };
    for (const auto& [info, text] : cases) EXPECT_EQ(info.summary(), text);
}

TEST(STTError, DescriptionIsPrefixAndMessage) {
    // An empty message still keeps the colon and space after the prefix.
    const std::vector<std::pair<STTError, std::string>> cases = {
        {STTError::modelNotInitialized("m"), "Model not initialized: m"},
        {STTError::generationFailed("g"), "Generation failed: g"},
        {STTError::invalidInput("x"), "Invalid input: x"},
        {STTError::audioProcessingFailed(""), "Audio processing failed: "},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(STTRecords, StoreEveryFieldUnchanged) {
    // Values are stored as given, even a negative topK. The positions run from maxTokens first,
    // through language sixth and kvBits twelfth, to quantizedKVStart last.
    const STTGenerateParameters p{1, 0.5f, 0.9f, -3, true, "fr", 30.0f, 0.5f, 1.1f, 64, 4, 32, 7};
    EXPECT_EQ(p.maxTokens, 1);
    EXPECT_EQ(p.topK, -3);
    EXPECT_EQ(p.language, "fr");
    EXPECT_EQ(p.kvBits, 4);
    EXPECT_EQ(p.quantizedKVStart, 7);
    // value is a variant, and its Token alternative keeps the text it was built with.
    const STTGeneration token{STTGeneration::Token{"he"}};
    EXPECT_EQ(std::get<STTGeneration::Token>(token.value).text, "he");
}
