/*
 * Decodes control payloads from JSON into ControlMessage and encodes outbound events as compact
 * JSON. decodeControlMessage checks the shape field by field and reports every problem as
 * ControlDecodeError. encodeEvent visits the event with EventWriter, which hands each field to an
 * ObjectWriter as already encoded JSON text. ObjectWriter::finish then sorts the fields by key and
 * joins them, or gives nullopt if any number was not finite.
 */
#include "service/Protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

// An unmatched word keeps its text so that text() can give it back. For example, "Start" becomes
// unknown with unknownText "Start".
Command Command::fromText(std::string_view text) {
    static constexpr std::pair<std::string_view, Kind> known[] = {
        {"start", Kind::start}, {"stop", Kind::stop}, {"flush", Kind::flush},
        {"drain", Kind::drain}, {"shutdown", Kind::shutdown},
    };
    for (const auto& [word, kind] : known)
        if (text == word) return {kind, {}};
    return {Kind::unknown, std::string(text)};
}

std::string Command::text() const {
    switch (kind) {
        case Kind::start: return "start";
        case Kind::stop: return "stop";
        case Kind::flush: return "flush";
        case Kind::drain: return "drain";
        case Kind::shutdown: return "shutdown";
        case Kind::unknown: return unknownText;
    }
    // Reached only for a value outside the enum.
    return unknownText;
}

namespace {

// A missing key and a null value both read as absent. Any other value that is not a string is an
// error naming the key.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ControlDecodeError(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

}  // namespace

ControlMessage decodeControlMessage(std::string_view payload) {
    // A NUL byte is never valid JSON text, but the reader takes one as the end of its input.
    if (payload.find('\0') != std::string_view::npos)
        throw ControlDecodeError("invalid control message: NUL byte in the payload");
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(payload.begin(), payload.end());
    } catch (const nlohmann::json::exception& e) {
        throw ControlDecodeError(std::string("invalid control message: ") + e.what());
    }
    // A top-level array, string or number is refused.
    if (!object.is_object()) throw ControlDecodeError("invalid control message: not a JSON object");
    ControlMessage message;
    const auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string()) throw ControlDecodeError("\"cmd\" is missing or not a string");
    // An unrecognised cmd string is not an error here; it becomes Kind::unknown for the caller to
    // handle.
    message.cmd = Command::fromText(cmd->get_ref<const std::string&>());
    message.sessionId = optionalText(object, "sessionId");
    message.language = optionalText(object, "language");
    const auto rms = object.find("silenceRms");
    if (rms != object.end() && !rms->is_null()) {
        if (!rms->is_number()) throw ControlDecodeError("\"silenceRms\" must be a number");
        const float value = static_cast<float>(rms->get<double>());
        // The check runs on the narrowed float, so NaN or infinity never reaches silenceRms.
        if (!std::isfinite(value)) throw ControlDecodeError("\"silenceRms\" is not a finite number");
        message.silenceRms = value;
    }
    return message;
}

namespace {

// Collects one event's fields as already encoded JSON values and writes them with keys in ascending order.
class ObjectWriter {
public:
    void text(std::string key, const std::string& value) {
        // The replacement handler keeps an event whose text is not valid UTF-8 (a recognizer can emit a broken
        // byte sequence) instead of losing it.
        fields_.emplace_back(std::move(key),
                             nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    void integer(std::string key, int64_t value) { fields_.emplace_back(std::move(key), std::to_string(value)); }
    void boolean(std::string key, bool value) { fields_.emplace_back(std::move(key), value ? "true" : "false"); }
    // A non-finite value is not recorded and marks the whole object as unencodable; finish then
    // returns nullopt.
    void number(std::string key, double value) {
        if (!std::isfinite(value)) {
            finite_ = false;
            return;
        }
        // Shortest round-trip form; whole values come out without a fraction ("12", not "12.0").
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        fields_.emplace_back(std::move(key), std::string(buffer, result.ptr));
    }

    std::optional<std::string> finish() {
        if (!finite_) return std::nullopt;
        // Sorting makes the output independent of call order and compares keys byte by byte. For
        // example, a heartbeat comes out as memMB, queuedAudioSec, rtf, type, and a transcript
        // comes out with segmentId before sessionId and t0, t1, text, type last.
        std::sort(fields_.begin(), fields_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out = "{";
        for (const auto& [key, value] : fields_) {
            // The size is above 1 once a field is written, so commas go only between fields.
            if (out.size() > 1) out += ',';
            out += '"';
            // Keys are inserted without escaping, so every key must be plain text like the
            // literals in EventWriter.
            out += key;
            out += "\":";
            out += value;
        }
        out += '}';
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    bool finite_ = true;
};

// Partial and Final share these fields and differ only in the type value.
void writeTranscript(ObjectWriter& w, const event::Transcript& e, const char* type) {
    w.text("type", type);
    w.text("sessionId", e.sessionId);
    w.integer("segmentId", e.segmentId);
    w.number("t0", e.t0);
    w.number("t1", e.t1);
    w.text("text", e.text);
    w.text("language", e.language);
}

// Has one overload for each OutboundEvent alternative. std::visit does not compile if an
// alternative is added without one.
struct EventWriter {
    ObjectWriter& w;

    void operator()(const event::Ready& e) const {
        w.text("type", "ready");
        w.text("modelVersion", e.modelVersion);
        w.integer("loadMs", e.loadMs);
        w.boolean("lid", e.lid);
    }
    void operator()(const event::Partial& e) const { writeTranscript(w, e, "partial"); }
    void operator()(const event::Final& e) const { writeTranscript(w, e, "final"); }
    void operator()(const event::Gap& e) const {
        w.text("type", "gap");
        w.text("sessionId", e.sessionId);
        w.number("droppedSec", e.droppedSec);
    }
    void operator()(const event::Heartbeat& e) const {
        w.text("type", "heartbeat");
        w.number("rtf", e.rtf);
        w.number("queuedAudioSec", e.queuedAudioSec);
        w.integer("memMB", e.memMB);
    }
    void operator()(const event::Drained& e) const {
        w.text("type", "drained");
        w.text("sessionId", e.sessionId);
    }
    void operator()(const event::Stopped& e) const {
        w.text("type", "stopped");
        w.text("sessionId", e.sessionId);
    }
    void operator()(const event::Error& e) const {
        w.text("type", "error");
        w.text("code", e.code);
        w.text("message", e.message);
        w.boolean("fatal", e.fatal);
    }
};

}  // namespace

// A heartbeat with a NaN rtf, for instance, gives nullopt instead of a string.
std::optional<std::string> encodeEvent(const OutboundEvent& event) {
    ObjectWriter writer;
    std::visit(EventWriter{writer}, event);
    return writer.finish();
}

}  // namespace vesk
