/*
 * UTF-8 text helpers built on ICU: splitting text into extended grapheme clusters, NFC canonical
 * forms for comparison and hashing, UTF-8 validation and repair with U+FFFD, full lowercasing,
 * white-space tests and trimming, and encoding one code point. Pure ASCII input takes fast paths
 * that skip ICU in segmentation, normalisation and equality, since ASCII is already in NFC. The
 * one shared state is a per-thread character break iterator that graphemeBoundaries points at each
 * text and then detaches. Ill-formed UTF-8 is repaired before normalising, so invalid bytes get
 * the same canonical form as their repaired text.
 */
#include "audio/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vesk::unicode {
namespace {

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// U+FFFD in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Creating a break iterator loads rule data; one per thread is kept and re-pointed at each text.
icu::BreakIterator& characterBreakIterator() {
    // Built on each thread's first call; throws std::runtime_error when ICU cannot create it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !created) {
            throw std::runtime_error(std::string("ICU character break iterator unavailable: ") + u_errorName(status));
        }
        return created;
    }();
    return *iterator;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !normalizer) {
        throw std::runtime_error(std::string("ICU NFC normaliser unavailable: ") + u_errorName(status));
    }
    return *normalizer;
}

}  // namespace

// Returns character count plus one byte offsets, from 0 to text.size(); empty text gives just {0}.
// For example "a\r\nb" gives 0, 1, 3, 4, because the offset between CR and LF is skipped.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    boundaries.reserve(text.size() + 1);
    boundaries.push_back(0);
    if (isAscii(text)) {
        // In ASCII every byte is a character except that CR LF is one.
        for (std::size_t i = 1; i <= text.size(); ++i) {
            if (i < text.size() && text[i - 1] == '\r' && text[i] == '\n') continue;
            boundaries.push_back(i);
        }
        return boundaries;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // Closes the UText on every exit, including the throw below.
    std::unique_ptr<UText, decltype(&utext_close)> guard(utext, &utext_close);
    icu::BreakIterator& iterator = characterBreakIterator();
    iterator.setText(utext, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("ICU grapheme segmentation failed: ") + u_errorName(status));
    }
    // Starting from offset 0, each next() yields the following boundary up to the end of the text;
    // over a UTF-8 UText these are byte offsets.
    for (int32_t next = iterator.next(); next != icu::BreakIterator::DONE; next = iterator.next()) {
        boundaries.push_back(static_cast<std::size_t>(next));
    }
    // Leave the cached iterator pointing at nothing that is about to be freed.
    iterator.setText(icu::UnicodeString());
    return boundaries;
}

// The views point into text, so they are valid only while its bytes are; empty text gives an empty
// vector.
std::vector<std::string_view> graphemes(std::string_view text) {
    const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
    std::vector<std::string_view> characters;
    characters.reserve(boundaries.size() - 1);
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        characters.push_back(text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]));
    }
    return characters;
}

std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

// The string piece is built after text may have been replaced by its repair, so normalisation sees
// valid UTF-8.
std::string canonicalForm(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = decodeUtf8Repairing(text);
        text = repaired;
    }
    const icu::Normalizer2& normalizer = nfc();
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // The quick check returns text already in NFC without building a normalised copy.
    if (normalizer.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when given a failed status, so the check's status must be cleared
    // first.
    status = U_ZERO_ERROR;
    std::string normalized;
    icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(text.size()));
    normalizer.normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("ICU normalisation failed: ") + u_errorName(status));
    }
    return normalized;
}

// Byte-equal texts are equal without normalising, and two different ASCII texts can never be
// canonically equal.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

// Hashes the canonical form, so any two texts canonicallyEqual accepts hash alike.
std::size_t canonicalHash(std::string_view text) { return std::hash<std::string>{}(canonicalForm(text)); }

// U8_NEXT sets c negative for an ill-formed sequence; ASCII bytes skip the macro. Empty input is
// valid.
bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int64_t length = static_cast<int64_t>(bytes.size());
    for (int64_t i = 0; i < length;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Each ill-formed sequence that U8_NEXT consumes becomes one U+FFFD and well-formed ones are
// copied byte for byte, so "a\xFFb" becomes "a", U+FFFD, "b".
std::string decodeUtf8Repairing(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int64_t length = static_cast<int64_t>(bytes.size());
    for (int64_t i = 0; i < length;) {
        const int64_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += kReplacementCharacter;
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::optional<std::string> decodeUtf8Strict(std::string_view bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Full root-locale lowercasing can change the length: U+0130 becomes "i" followed by U+0307.
std::string toLowerFull(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool isWhiteSpace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)); }

// Only general category Zs, so tab and line breaks do not count, unlike isWhiteSpace.
bool isSpaceSeparator(char32_t codePoint) { return u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR; }

// Drops leading and trailing code points for which strip returns true and stops at the first
// ill-formed sequence from either end. The result is a view into text; when everything is stripped
// the back loop never runs and the view is empty.
std::string_view trimCodePoints(std::string_view text, bool (*strip)(char32_t)) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t begin = 0;
    int32_t end = static_cast<int32_t>(text.size());
    while (begin < end) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (c < 0 || !strip(static_cast<char32_t>(c))) break;
        begin = next;
    }
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !strip(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Code points U8_APPEND rejects, such as values above U+10FFFF, are written as U+FFFD.
void appendUtf8(std::string& out, char32_t codePoint) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(codePoint), error);
    if (error) {
        out += kReplacementCharacter;
        return;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace vesk::unicode
