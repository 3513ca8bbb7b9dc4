// libFuzzer harness for the model-file reader and the tokenizer built from what it accepts.
// Any input must end in a SentencePieceModelError or a working tokenizer, never in a crash or an
// out-of-bounds read.

#include "audio/SentencePieceTokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<vesk::SentencePieceTokenizer> tokenizer;
    try {
        tokenizer = vesk::SentencePieceTokenizer::fromModelData({data, size});
    } catch (const vesk::SentencePieceModelError&) {
        return 0;
    }
    // Texts built from the file's own bytes reach the pieces it defines, including ill-formed UTF-8.
    const std::string tail(reinterpret_cast<const char*>(data) + size / 2, size - size / 2);
    for (const std::string& text : {std::string("a b\xC3\xA9 e\xCC\x81 <0x41>"), tail.substr(0, 64)}) {
        const std::vector<int> ids = tokenizer->encodeWithByteFallback(text);
        tokenizer->decode(ids);
    }
    std::vector<int> all;
    for (int id = -1; id <= tokenizer->vocabularySize() && id < 512; ++id) all.push_back(id);
    tokenizer->decode(all);
    return 0;
}
