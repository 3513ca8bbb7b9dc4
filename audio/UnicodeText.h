#pragma once

// Unicode text services shared by the tokenizer and the recognizer's tokenizer wrapper.
//
// Text is UTF-8 in std::string / std::string_view. A "character" is an extended grapheme
// cluster (a user-perceived character: "e" followed by U+0301 is one character). Texts are
// compared and hashed under canonical equivalence (U+00E9 equals U+0065 U+0301) and nothing
// else: no compatibility mapping, no case folding, no white-space changes.
//
// Unless a function says otherwise, its input should be valid UTF-8; ill-formed bytes are then
// treated as U+FFFD where a code point is needed, and never read out of bounds.
// Texts are limited to 2 GiB (the underlying library counts in 32 bits).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::unicode {

// Byte offsets of the extended grapheme cluster boundaries of `text`, ascending: the first is 0,
// the last is text.size(). The empty text gives {0}.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The characters of `text`, as views into it.
std::vector<std::string_view> graphemes(std::string_view text);

// Number of characters of `text`.
std::size_t graphemeCount(std::string_view text);

// The canonical normal form (NFC) of `text`: two texts are canonically equivalent exactly when
// their canonical forms are equal byte for byte.
std::string canonicalForm(std::string_view text);

// canonicalForm(a) == canonicalForm(b), with a fast path for identical bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// A hash that agrees with canonicallyEqual (the hash of the canonical form).
std::size_t canonicalHash(std::string_view text);

// Hash and equality functors for unordered containers keyed by text under canonical equivalence.
struct CanonicalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return canonicalHash(text); }
};
struct CanonicalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Decodes arbitrary bytes as UTF-8, replacing each maximal ill-formed subsequence by U+FFFD.
// Well-formed input comes back unchanged.
std::string decodeUtf8Repairing(std::string_view bytes);

// Decodes bytes as UTF-8 without repair: the text when the bytes are well-formed, otherwise nothing.
std::optional<std::string> decodeUtf8Strict(std::string_view bytes);

// Full Unicode lower-casing, independent of locale (so U+0130 becomes "i" followed by U+0307).
std::string toLowerFull(std::string_view text);

// The Unicode White_Space property (space, tab, line breaks, no-break space, ...).
bool isWhiteSpace(char32_t codePoint);

// The space-separator general category Zs (U+0020, U+00A0, U+2000..U+200A, U+3000, ...).
bool isSpaceSeparator(char32_t codePoint);

// `text` without the leading and trailing code points for which `strip` is true.
std::string_view trimCodePoints(std::string_view text, bool (*strip)(char32_t));

// Appends the UTF-8 encoding of `codePoint` (which must be a scalar value) to `out`.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace vesk::unicode
