#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vesk {

// A control command, built from its text by exact, case-sensitive comparison; anything else is `unknown`
// carrying the text received.
struct Command {
    enum class Kind { start, stop, flush, drain, shutdown, unknown };

    Kind kind = Kind::unknown;
    std::string unknownText;

    static Command fromText(std::string_view text);
    std::string text() const;

    bool operator==(const Command&) const = default;
};

struct ControlMessage {
    Command cmd;
    std::optional<std::string> sessionId;
    std::optional<std::string> language;
    std::optional<float> silenceRms;
};

// A control payload that is not a valid control message; what() is the reader's description.
class ControlDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes one control payload. Throws ControlDecodeError.
ControlMessage decodeControlMessage(std::string_view payload);

namespace event {

struct Ready {
    std::string modelVersion;
    int64_t loadMs;
    bool lid;
};

struct Transcript {
    std::string sessionId;
    int64_t segmentId;
    double t0;
    double t1;
    std::string text;
    std::string language;
};

struct Partial : Transcript {};
struct Final : Transcript {};

struct Gap {
    std::string sessionId;
    double droppedSec;
};

struct Heartbeat {
    double rtf;
    double queuedAudioSec;
    int64_t memMB;
};

struct Drained {
    std::string sessionId;
};

struct Stopped {
    std::string sessionId;
};

struct Error {
    std::string code;
    std::string message;
    bool fatal;
};

}  // namespace event

using OutboundEvent = std::variant<event::Ready, event::Partial, event::Final, event::Gap, event::Heartbeat,
                                   event::Drained, event::Stopped, event::Error>;

// Compact JSON with keys in ascending order and the solidus unescaped, without the line feed. nullopt when the
// event holds a non-finite float, which JSON cannot carry.
std::optional<std::string> encodeEvent(const OutboundEvent& event);

}  // namespace vesk
