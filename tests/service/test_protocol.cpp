/*
 * Pins down the wire protocol in both directions. Command words map exactly onto Command kinds.
 * JSON control payloads either decode into a ControlMessage or throw ControlDecodeError. Events
 * encode into single compact lines with keys in sorted order. Every test is a table with
 * SCOPED_TRACE naming the failing input, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "service/Protocol.h"

using namespace vesk;

TEST(Command, FromTextIsExactAndCaseSensitive) {
    // Only the five exact lowercase words map to known kinds; a capitalised form, the empty
    // string, an unlisted word or a trailing space all give unknown.
    const std::vector<std::pair<std::string, Command::Kind>> cases = {
        {"start", Command::Kind::start}, {"stop", Command::Kind::stop},         {"flush", Command::Kind::flush},
        {"drain", Command::Kind::drain}, {"shutdown", Command::Kind::shutdown}, {"Start", Command::Kind::unknown},
        {"START", Command::Kind::unknown}, {"", Command::Kind::unknown},        {"pause", Command::Kind::unknown},
        {"stop ", Command::Kind::unknown},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        const Command command = Command::fromText(text);
        EXPECT_EQ(command.kind, kind);
        // text() returns the original word for every row, unknown ones included, so "pause" stays
        // "pause".
        EXPECT_EQ(command.text(), text);
    }
}

TEST(ControlMessage, DecodesFieldsAndIgnoresOtherKeys) {
    struct Case {
        const char* json;
        Command::Kind cmd;
        std::optional<std::string> sessionId;
        std::optional<std::string> language;
        std::optional<float> silenceRms;
    };
    // Explicit null counts as absent, and keys match case-sensitively, so "SessionId" and "ts" are
    // ignored. An empty sessionId is kept as present, the integer 2 is accepted as 2.0f, and
    // whitespace around the object is allowed.
    const std::vector<Case> cases = {
        {R"({"cmd":"start"})", Command::Kind::start, {}, {}, {}},
        {R"({"cmd":"start","sessionId":null,"language":null,"silenceRms":null})", Command::Kind::start, {}, {}, {}},
        {R"({"cmd":"start","sessionId":"","language":"auto","silenceRms":0.02})", Command::Kind::start, "", "auto",
         0.02f},
        {R"({"cmd":"drain","sessionId":"a/b","ts":12345,"SessionId":7})", Command::Kind::drain, "a/b", {}, {}},
        {R"({"cmd":"start","silenceRms":2})", Command::Kind::start, {}, {}, 2.0f},
        {R"( {"cmd":"stop"} )", Command::Kind::stop, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const ControlMessage m = decodeControlMessage(c.json);
        EXPECT_EQ(m.cmd.kind, c.cmd);
        EXPECT_EQ(m.sessionId, c.sessionId);
        EXPECT_EQ(m.language, c.language);
        EXPECT_EQ(m.silenceRms, c.silenceRms);
    }
}

TEST(ControlMessage, RejectsPayloadsThatAreNotControlMessages) {
    // Each row breaks a different rule: no value, a non-object top level, truncated or trailing
    // input, a missing or non-string cmd, wrong field types, a silenceRms beyond float range
    // (1e39) or double range (1e999), a byte that is not valid UTF-8, and a trailing NUL, since
    // the length 16 keeps the terminator of the 15-character object.
    const std::vector<std::string> cases = {
        "",
        "   ",
        "[]",
        "\"start\"",
        "{\"cmd\":\"start\"",
        "{\"cmd\":\"start\"} {}",
        "{}",
        "{\"cmd\":null}",
        "{\"cmd\":3}",
        "{\"cmd\":\"start\",\"sessionId\":5}",
        "{\"cmd\":\"start\",\"language\":[\"en\"]}",
        "{\"cmd\":\"start\",\"silenceRms\":\"0.02\"}",
        "{\"cmd\":\"start\",\"silenceRms\":true}",
        "{\"cmd\":\"start\",\"silenceRms\":1e39}",
        "{\"cmd\":\"start\",\"silenceRms\":1e999}",
        std::string("{\"cmd\":\"st\xff\"}"),
        std::string("{\"cmd\":\"start\"}\0", 16),
    };
    for (const auto& payload : cases) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(decodeControlMessage(payload), ControlDecodeError);
    }
}

TEST(ControlMessage, DeepNestingNeitherCrashesNorFails) {
    // Largest payload of brackets: the reader must not recurse per level.
    EXPECT_THROW(decodeControlMessage(std::string(320'000, '[')), ControlDecodeError);
    // A 150,000-deep array under an ignored key must still decode, so depth alone is no reason to
    // reject a payload.
    const std::string nested = "{\"cmd\":\"flush\",\"extra\":" + std::string(150'000, '[') + std::string(150'000, ']') + "}";
    EXPECT_EQ(decodeControlMessage(nested).cmd.kind, Command::Kind::flush);
}

TEST(OutboundEvent, EncodesCompactSortedLines) {
    const std::vector<std::pair<OutboundEvent, std::string>> cases = {
        {event::Ready{"v1/2", 1234, true}, R"({"lid":true,"loadMs":1234,"modelVersion":"v1/2","type":"ready"})"},
        {event::Partial{{"S", 2, 3.0, 7.25, "hi", "en"}},
         R"({"language":"en","segmentId":2,"sessionId":"S","t0":3,"t1":7.25,"text":"hi","type":"partial"})"},
        {event::Final{{"S", 1, 0.0, 0.1, "a\n\"b\"/c\\", "de"}},
         R"({"language":"de","segmentId":1,"sessionId":"S","t0":0,"t1":0.1,"text":"a\n\"b\"/c\\","type":"final"})"},
        {event::Gap{"S", 20.0}, R"({"droppedSec":20,"sessionId":"S","type":"gap"})"},
        {event::Heartbeat{0.0, 1.5, -1}, R"({"memMB":-1,"queuedAudioSec":1.5,"rtf":0,"type":"heartbeat"})"},
        {event::Drained{"x"}, R"({"sessionId":"x","type":"drained"})"},
        {event::Stopped{""}, R"({"sessionId":"","type":"stopped"})"},
        {event::Error{"BAD_ARGS", "--model-dir is required", true},
         R"({"code":"BAD_ARGS","fatal":true,"message":"--model-dir is required","type":"error"})"},
        {event::Gap{"\xC3\xA9\x01", 1e-7}, "{\"droppedSec\":1e-07,\"sessionId\":\"\xC3\xA9\\u0001\",\"type\":\"gap\"}"},
        {event::Heartbeat{123456.789, 0.30000000000000004, 1LL << 40},
         R"({"memMB":1099511627776,"queuedAudioSec":0.30000000000000004,"rtf":123456.789,"type":"heartbeat"})"},
    };
    for (const auto& [event, line] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(encodeEvent(event), line);
    }
}

TEST(OutboundEvent, FloatsReadBackExactly) {
    // Includes the smallest subnormal and the largest finite double; each must print in a form
    // strtod parses back to the same value.
    for (const double value : {0.1, 1.0 / 3.0, 29.999999999999996, 4.9e-324, 1.7976931348623157e308, -2.5}) {
        const auto line = encodeEvent(event::Gap{"s", value});
        ASSERT_TRUE(line);
        // droppedSec sorts first, so its value lies between the first ':' and the first ','.
        const auto start = line->find(':') + 1;
        EXPECT_EQ(std::strtod(line->substr(start, line->find(',') - start).c_str(), nullptr), value);
    }
}

TEST(OutboundEvent, NonFiniteFloatsCannotBeEncoded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A non-finite value in any double field makes encodeEvent return an empty result instead of a
    // line.
    EXPECT_FALSE(encodeEvent(event::Heartbeat{nan, 0, 0}));
    EXPECT_FALSE(encodeEvent(event::Heartbeat{0, -inf, 0}));
    EXPECT_FALSE(encodeEvent(event::Final{{"s", 1, 0, inf, "t", "en"}}));
}

TEST(OutboundEvent, BrokenUtf8InATextIsRepairedNotDropped) {
    const auto line = encodeEvent(event::Final{{"s", 1, 0, 1, "ok\xff", "en"}});
    ASSERT_TRUE(line);
    // The invalid byte 0xFF becomes the three bytes EF BF BD, and the rest of the text is kept.
    EXPECT_NE(line->find("\"text\":\"ok\xEF\xBF\xBD\""), std::string::npos);
}
