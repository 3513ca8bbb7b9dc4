// Decodes arbitrary payloads as control messages and writes what it decoded back out as events: only a decoding
// failure may come out, and every decoded text must encode.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    try {
        const vesk::ControlMessage m = vesk::decodeControlMessage(payload);
        if (m.silenceRms && !std::isfinite(*m.silenceRms)) __builtin_trap();
        const auto line = vesk::encodeEvent(vesk::event::Final{{m.sessionId.value_or(""), 1, 0,
                                                                 m.silenceRms.value_or(0), m.cmd.text(),
                                                                 m.language.value_or("")}});
        if (!line || line->find('\n') != std::string::npos) __builtin_trap();
    } catch (const vesk::ControlDecodeError&) {
    }
    return 0;
}
