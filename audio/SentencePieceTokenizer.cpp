/*
 * Turns text into SentencePiece token ids and back, using a vocabulary loaded from a binary model
 * file or from a tokenizer JSON document. Construction stores the pieces, derives a score for
 * unknown characters, and inserts every piece into a trie keyed by alphabet codes; characters that
 * share a canonical form share one code. Encoding first runs prepare, which writes spaces as the
 * meta symbol and maps each grapheme to its code. Unigram models then take the best-scoring path
 * through a lattice of trie matches, and BPE models repeatedly merge the best adjacent pair.
 * Characters without a piece fall back to byte pieces, which decode reassembles while turning meta
 * symbols back into spaces; the byte tables and the user-defined-piece trie are built on first use
 * and cached.
 */
#include "audio/SentencePieceTokenizer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>

#include "audio/FileContents.h"
#include "audio/UnicodeText.h"

namespace vesk {
namespace {

constexpr std::string_view kMetaSymbol = "\xE2\x96\x81";  // U+2581, stands for a space inside pieces

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes one grapheme. Anything longer than one byte, such as a non-ASCII character, is not a
// digit.
int hexDigit(std::string_view character) {
    if (character.size() != 1) return -1;
    const char c = character[0];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::int16_t kNotByteForm = -1;
constexpr std::int16_t kUnreadableByte = -2;

// "<0xHH>" exactly six characters long: the byte HH, or kUnreadableByte when HH is not a number
// from 0 to 255 in base 16 (an explicit "+" before one digit and "-0" read as usual), or
// kNotByteForm.
std::int16_t bytePieceValue(std::string_view text) {
    // A cheap byte-level check comes first, so the grapheme split runs only on likely candidates.
    if (text.size() < 6 || text.substr(0, 3) != "<0x" || text.back() != '>') return kNotByteForm;
    const std::vector<std::string_view> characters = unicode::graphemes(text);
    // Counting graphemes rather than bytes has two effects. A combining mark attached to a fixed
    // character makes the text not a byte form. A multi-byte character in a digit position makes
    // it unreadable.
    if (characters.size() != 6 || characters[0] != "<" || characters[1] != "0" || characters[2] != "x" ||
        characters[5] != ">") {
        return kNotByteForm;
    }
    // For example, "<0x41>" gives 65, "<0x+5>" gives 5, "<0x-0>" gives 0, and "<0x4G>" gives
    // kUnreadableByte.
    const std::string_view first = characters[3];
    const int second = hexDigit(characters[4]);
    if (second < 0) return kUnreadableByte;
    if (first == "+") return static_cast<std::int16_t>(second);
    if (first == "-") return second == 0 ? 0 : kUnreadableByte;
    const int high = hexDigit(first);
    if (high < 0) return kUnreadableByte;
    return static_cast<std::int16_t>(high * 16 + second);
}

// Only these piece types may result from a BPE merge. Pairs that spell a control, unknown, unused
// or byte piece are never merged.
bool mergeable(SentencePiecePieceType type) {
    return type == SentencePiecePieceType::normal || type == SentencePiecePieceType::userDefined;
}

bool isSpaceSeparatorOrTab(char32_t codePoint) { return codePoint == U'\t' || unicode::isSpaceSeparator(codePoint); }

}  // namespace

TokenizerError::TokenizerError(Kind kind, std::string detail, const std::string& text)
    : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}

TokenizerError TokenizerError::invalidJSON(const std::string& detail) {
    return {Kind::invalidJSON, detail, "Invalid JSON: " + detail};
}

TokenizerError TokenizerError::missingField(const std::string& field) {
    return {Kind::missingField, field, "Missing field: " + field};
}

// ----- construction ---------------------------------------------------------------------------

std::shared_ptr<SentencePieceTokenizer> SentencePieceTokenizer::fromModelData(
    std::span<const std::uint8_t> sentencePieceModelData) {
    // Any SentencePieceModelError from parsing propagates, and no tokenizer is built.
    SentencePieceModelParseResult parsed = SentencePieceModelParser::parsePieces(sentencePieceModelData);
    return std::make_shared<SentencePieceTokenizer>(Private{}, std::move(parsed.pieces), parsed.unknownTokenId,
                                                    parsed.modelType);
}

std::shared_ptr<SentencePieceTokenizer> SentencePieceTokenizer::from(
    const std::filesystem::path& sentencePieceModelURL) {
    // The file goes through readFileContents, so non-regular files and files over its default
    // limit are refused before parsing.
    return fromModelData(asBytes(readFileContents(sentencePieceModelURL)));
}

std::shared_ptr<SentencePieceTokenizer> SentencePieceTokenizer::fromTokenizerJSON(const nlohmann::json& tokenizerJSON) {
    // A document that is not an object counts as having no model and is reported as a missing
    // field.
    const auto model = tokenizerJSON.is_object() ? tokenizerJSON.find("model") : tokenizerJSON.end();
    if (model == tokenizerJSON.end() || !model->is_object()) throw TokenizerError::missingField("model");

    const auto unkId = model->find("unk_id");
    // nlohmann counts unsigned numbers as integers too. A float such as 0.0 fails here and is
    // reported as missing.
    if (unkId == model->end() || !unkId->is_number_integer()) throw TokenizerError::missingField("model.unk_id");
    // An id has to fit the tokenizer's id type; a larger one reads as no usable integer.
    int unknownTokenId = 0;
    // The id must fit in int. For example, 2^31 is reported the same way as an absent id.
    if (unkId->is_number_unsigned()) {
        const auto value = unkId->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            throw TokenizerError::missingField("model.unk_id");
        }
        unknownTokenId = static_cast<int>(value);
    } else {
        const auto value = unkId->get<std::int64_t>();
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            throw TokenizerError::missingField("model.unk_id");
        }
        unknownTokenId = static_cast<int>(value);
    }

    const auto vocabJSON = model->find("vocab");
    // A vocab whose entries are not all arrays counts as missing. Arrays of the wrong shape are
    // reported as malformed below.
    if (vocabJSON == model->end() || !vocabJSON->is_array() ||
        !std::all_of(vocabJSON->begin(), vocabJSON->end(), [](const nlohmann::json& e) { return e.is_array(); })) {
        throw TokenizerError::missingField("model.vocab");
    }
    std::vector<SentencePieceToken> vocab;
    vocab.reserve(vocabJSON->size());
    for (const nlohmann::json& entry : *vocabJSON) {
        // Each entry is [text, score]. The score may be any JSON number and is narrowed to float.
        if (entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
            throw TokenizerError::invalidJSON("model.vocab entry malformed");
        }
        // Every JSON piece is typed normal, so this source has no unknown, control or user-defined
        // pieces. Byte pieces are still recognised later by their "<0xHH>" text.
        vocab.push_back({unicode::decodeUtf8Repairing(entry[0].get_ref<const std::string&>()),
                         static_cast<float>(entry[1].get<double>()), SentencePiecePieceType::normal});
    }

    SentencePieceModelType modelType = SentencePieceModelType::unigram;
    const auto type = model->find("type");
    // The comparison is made after full lowercasing, so "BPE" and "bpe" both select BPE. Any other
    // type, or none, means unigram.
    if (type != model->end() && type->is_string() &&
        unicode::toLowerFull(type->get_ref<const std::string&>()) == "bpe") {
        modelType = SentencePieceModelType::bpe;
    }
    return std::make_shared<SentencePieceTokenizer>(Private{}, std::move(vocab), unknownTokenId, modelType);
}

std::shared_ptr<SentencePieceTokenizer> SentencePieceTokenizer::fromTokenizerJSONData(
    std::string_view tokenizerJSONData) {
    // Malformed JSON throws nlohmann's parse error here, not a TokenizerError.
    nlohmann::json parsed = nlohmann::json::parse(tokenizerJSONData);
    if (!parsed.is_object()) parsed = nlohmann::json::object();
    return fromTokenizerJSON(parsed);
}

std::shared_ptr<SentencePieceTokenizer> SentencePieceTokenizer::fromTokenizerJSONFile(
    const std::filesystem::path& tokenizerJSONURL) {
    return fromTokenizerJSONData(readFileContents(tokenizerJSONURL));
}

SentencePieceTokenizer::SentencePieceTokenizer(Private, std::vector<SentencePieceToken> vocab, int unknownTokenId,
                                               SentencePieceModelType modelType)
    : vocab_(std::move(vocab)), unknownTokenId_(unknownTokenId), modelType_(modelType) {
    float lowest = std::numeric_limits<float>::max();
    for (const SentencePieceToken& piece : vocab_) {
        if (piece.score < lowest) lowest = piece.score;  // false for NaN, which is never taken
    }
    // Unknown characters score 10 below the lowest piece; for example, scores −3 and −12.5 give
    // −22.5. With an empty vocabulary the value stays at the largest float.
    unknownTokenScore_ = vocab_.empty() ? lowest : lowest - 10.0f;
    for (std::size_t id = 0; id < vocab_.size(); ++id) {
        // Pieces with the same text share one trie node, and the later id overwrites the earlier,
        // so lookups find the last one. Only this insertion grows the alphabet; encoding just
        // looks characters up, so a character absent from every piece has no code.
        trie_.insert(addCharacters(vocab_[id].token), static_cast<int>(id));
    }
}

// ----- characters and the trie ----------------------------------------------------------------

// Single-byte characters (ASCII, and the canonical forms that are ASCII, such as the Kelvin
// sign's "K") are numbered through a table; the rest through their canonical form.
std::uint32_t SentencePieceTokenizer::Alphabet::add(std::string_view character) {
    const std::string canonical = character.size() == 1 ? std::string(character) : unicode::canonicalForm(character);
    if (canonical.size() == 1) {
        // Masking to seven bits keeps the index within 0 to 127.
        std::uint32_t& code = ascii_[static_cast<unsigned char>(canonical[0]) & 0x7F];
        if (code == kNoCharacter) code = size_++;
        return code;
    }
    // try_emplace hands out size_ only when the canonical form is new; an existing form keeps its
    // earlier code.
    const auto [entry, created] = others_.try_emplace(canonical, size_);
    if (created) ++size_;
    return entry->second;
}

// Lookup counterpart of add that never assigns a code. An unseen character gives kNoCharacter,
// which Trie::child refuses.
std::uint32_t SentencePieceTokenizer::Alphabet::find(std::string_view character) const {
    if (character.size() == 1) return ascii_[static_cast<unsigned char>(character[0]) & 0x7F];
    const std::string canonical = unicode::canonicalForm(character);
    if (canonical.size() == 1) return ascii_[static_cast<unsigned char>(canonical[0]) & 0x7F];
    const auto found = others_.find(canonical);
    return found == others_.end() ? kNoCharacter : found->second;
}

std::vector<std::uint32_t> SentencePieceTokenizer::addCharacters(std::string_view text) {
    std::vector<std::uint32_t> characters;
    for (std::string_view character : unicode::graphemes(text)) characters.push_back(alphabet_.add(character));
    return characters;
}

SentencePieceTokenizer::Sentence SentencePieceTokenizer::prepare(std::string_view text) const {
    std::string repaired;
    // Invalid UTF-8 is repaired first so the grapheme split below sees valid text. repaired owns
    // the bytes that text then points to.
    if (!unicode::isValidUtf8(text)) {
        repaired = unicode::decodeUtf8Repairing(text);
        text = repaired;
    }
    Sentence sentence;
    sentence.text.reserve(text.size() + kMetaSymbol.size() *
                                            (1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '))));
    // For example, "a b" becomes "▁a▁b", which is four characters.
    sentence.text += kMetaSymbol;
    for (char c : text) {
        if (c == ' ') {
            sentence.text += kMetaSymbol;
        } else {
            sentence.text += c;
        }
    }
    // The leading meta symbol keeps the text non-empty. boundaries holds n + 1 byte offsets for n
    // graphemes, and characters[i] is the alphabet code of grapheme i.
    sentence.boundaries = unicode::graphemeBoundaries(sentence.text);
    const std::size_t n = sentence.boundaries.size() - 1;
    sentence.characters.reserve(n);
    for (std::size_t i = 0; i < n; ++i) sentence.characters.push_back(alphabet_.find(sentence.bytes(i, i + 1)));
    return sentence;
}

// Node 0 is the root. Each edge is keyed by the parent node in the high 32 bits and the character
// code in the low 32. A new edge's target is the next free slot in ids, which starts as −1 (no
// piece).
void SentencePieceTokenizer::Trie::insert(std::span<const std::uint32_t> characters, int id) {
    std::uint32_t node = 0;
    for (const std::uint32_t character : characters) {
        const auto [edge, created] =
            edges.try_emplace(std::uint64_t{node} << 32 | character, static_cast<std::uint32_t>(ids.size()));
        if (created) ids.push_back(-1);
        node = edge->second;
    }
    // An empty character list puts the id on the root itself.
    ids[node] = id;
}

std::optional<std::uint32_t> SentencePieceTokenizer::Trie::child(std::uint32_t node, std::uint32_t character) const {
    // Characters outside the alphabet never match.
    if (character == kNoCharacter) return std::nullopt;
    const auto found = edges.find(std::uint64_t{node} << 32 | character);
    if (found == edges.end()) return std::nullopt;
    return found->second;
}

// Returns −1 both when the walk leaves the trie and when it stops on a node that is only a prefix
// of pieces.
int SentencePieceTokenizer::Trie::find(const Sentence& sentence, std::size_t begin, std::size_t end) const {
    std::uint32_t node = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const auto next = child(node, sentence.characters[i]);
        if (!next) return -1;
        node = *next;
    }
    return ids[node];
}

// ----- queries --------------------------------------------------------------------------------

std::optional<int> SentencePieceTokenizer::tokenID(std::string_view text) const {
    // Exact lookup of one piece's text. No meta symbols are added, so "▁a" must be passed as
    // written.
    const std::string repaired = unicode::decodeUtf8Repairing(text);
    std::uint32_t node = 0;
    for (std::string_view character : unicode::graphemes(repaired)) {
        const auto next = trie_.child(node, alphabet_.find(character));
        if (!next) return std::nullopt;
        node = *next;
    }
    const int id = trie_.ids[node];
    if (id < 0) return std::nullopt;
    return id;
}

std::optional<std::string> SentencePieceTokenizer::token(int id) const {
    // vocabularySize() is the upper bound, so negative and too-large ids give nothing.
    if (id < 0 || id >= vocabularySize()) return std::nullopt;
    return vocab_[static_cast<std::size_t>(id)].token;
}

const SentencePieceTokenizer::ByteTables& SentencePieceTokenizer::byteTables() const {
    // Built on the first call and kept in byteTables_; later calls reuse it.
    if (!byteTables_) {
        ByteTables tables;
        tables.byteMap.fill(-1);
        tables.byteOf.resize(vocab_.size());
        for (std::size_t id = 0; id < vocab_.size(); ++id) {
            const std::int16_t value = bytePieceValue(vocab_[id].token);
            tables.byteOf[id] = value;
            // When several pieces spell the same byte, the highest id ends up in byteMap.
            if (value >= 0) tables.byteMap[static_cast<std::size_t>(value)] = static_cast<int>(id);
        }
        byteTables_ = std::move(tables);
    }
    return *byteTables_;
}

const SentencePieceTokenizer::Trie& SentencePieceTokenizer::bpeAtomicPieces() const {
    if (!bpeAtomicPieces_) {
        // The longest user-defined piece starting at a position wins, so a trie walk that keeps the
        // last piece end reached picks the same piece as trying them longest first. An empty piece
        // would match everywhere without advancing and is left out.
        Trie atomic;
        for (std::size_t id = 0; id < vocab_.size(); ++id) {
            const SentencePieceToken& piece = vocab_[id];
            if (piece.type == SentencePiecePieceType::userDefined && !piece.token.empty()) {
                std::vector<std::uint32_t> characters;
                for (std::string_view character : unicode::graphemes(piece.token)) {
                    // find is enough here because the constructor already put every piece's
                    // characters in the alphabet.
                    characters.push_back(alphabet_.find(character));
                }
                atomic.insert(characters, static_cast<int>(id));
            }
        }
        bpeAtomicPieces_ = std::move(atomic);
    }
    return *bpeAtomicPieces_;
}

// For example, "é" with no piece of its own is two bytes, so it becomes two byte-piece ids, or the
// unknown id for each byte the vocabulary lacks.
void SentencePieceTokenizer::appendBytes(std::vector<int>& ids, std::string_view bytes) const {
    const ByteTables& tables = byteTables();
    for (unsigned char byte : bytes) {
        const int id = tables.byteMap[byte];
        ids.push_back(id >= 0 ? id : unknownTokenId_);
    }
}

// ----- encoding -------------------------------------------------------------------------------

std::vector<int> SentencePieceTokenizer::encodeWithByteFallback(std::string_view text) const {
    const Sentence sentence = prepare(text);
    if (modelType_ == SentencePieceModelType::bpe) return encodeBPEWithByteFallback(sentence);
    return encodeUnigram(sentence);
}

namespace {

// One candidate piece of the lattice. Nodes live in one array and refer to their best
// predecessor by index, so releasing a lattice of any length is a flat deallocation.
struct TokenLatticeNode {
    int tokenId;
    // startOffset and length count characters of the prepared sentence, not bytes.
    std::uint32_t startOffset;
    std::uint32_t length;
    float score;
    // Filled by the best-path pass with the best predecessor's index and the best total score of
    // any path ending in this node.
    std::int32_t prev = -1;
    float backtraceScore = 0.0f;
};

}  // namespace

// Best-path search over every segmentation into vocabulary pieces and single unknown characters;
// the highest summed score wins. For example, with pieces "▁a" at −1, "▁" at −2 and "a" at −2, the
// sentence "▁a" scores −1 against −4 for the split, so "▁a" is chosen.
std::vector<int> SentencePieceTokenizer::encodeUnigram(const Sentence& sentence) const {
    const std::size_t n = sentence.size();
    constexpr std::uint32_t kStart = 0;
    constexpr std::uint32_t kEnd = 1;

    std::vector<TokenLatticeNode> nodes;
    nodes.reserve(n * 2 + 2);
    // Index 0 is the start node and index 1 the end node. Neither is a real piece, and their token
    // ids are never read.
    nodes.push_back({unknownTokenId_, 0, 0, 0.0f});
    nodes.push_back({unknownTokenId_, static_cast<std::uint32_t>(n), 0, 0.0f});

    // Nodes are created position by position, so those beginning at p are the index range
    // [firstBegin[p], firstBegin[p + 1]).
    std::vector<std::uint32_t> firstBegin(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        firstBegin[i] = static_cast<std::uint32_t>(nodes.size());
        bool singleCharacterMatch = false;
        std::uint32_t trieNode = 0;
        // Walks the trie along the text and pushes one node per piece found, shortest first. The
        // walk stops at the first character with no edge.
        for (std::size_t j = i; j < n; ++j) {
            const auto next = trie_.child(trieNode, sentence.characters[j]);
            if (!next) break;
            trieNode = *next;
            const int id = trie_.ids[trieNode];
            if (id < 0) continue;
            nodes.push_back({id, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i + 1),
                             vocab_[static_cast<std::size_t>(id)].score});
            if (j == i) singleCharacterMatch = true;
        }
        // Without a one-character piece this position could be unreachable, so an unknown node of
        // length one is added even when longer pieces start here.
        if (!singleCharacterMatch) {
            nodes.push_back({unknownTokenId_, static_cast<std::uint32_t>(i), 1, unknownTokenScore_});
        }
    }
    firstBegin[n] = static_cast<std::uint32_t>(nodes.size());

    // Nodes ending at each position, in creation order (a stable counting sort by end position).
    std::vector<std::uint32_t> firstEnd(n + 2, 0);
    // Counts are stored at end + 1, so after the prefix sum firstEnd[p] is the first slot for
    // nodes ending at p and firstEnd[p + 1] is one past the last.
    for (std::size_t k = 2; k < nodes.size(); ++k) ++firstEnd[nodes[k].startOffset + nodes[k].length + 1];
    for (std::size_t p = 1; p < firstEnd.size(); ++p) firstEnd[p] += firstEnd[p - 1];
    std::vector<std::uint32_t> endingAt(nodes.size() - 2);
    {
        // fill starts at each position's first slot and is advanced as nodes are placed. Nodes 0
        // and 1 are left out of endingAt.
        std::vector<std::uint32_t> fill(firstEnd.begin(), firstEnd.end() - 1);
        for (std::size_t k = 2; k < nodes.size(); ++k) {
            endingAt[fill[nodes[k].startOffset + nodes[k].length]++] = static_cast<std::uint32_t>(k);
        }
    }

    // Best path. Every position has a node of length one beginning there, so every position has
    // predecessors; the start node alone ends at 0. A later predecessor replaces the one taken only
    // with a strictly greater total, so ties go to the one created first (the longest piece).
    for (std::size_t p = 0; p <= n; ++p) {
        // At p = 0 the only predecessor is the start node. At p = n the only node scored is the
        // end node, whose own score is 0.
        const std::uint32_t* ends = p == 0 ? &kStart : endingAt.data() + firstEnd[p];
        const std::size_t endCount = p == 0 ? 1 : firstEnd[p + 1] - firstEnd[p];
        const std::uint32_t beginFrom = p == n ? kEnd : firstBegin[p];
        const std::uint32_t beginTo = p == n ? kEnd + 1 : firstBegin[p + 1];
        for (std::uint32_t r = beginFrom; r < beginTo; ++r) {
            std::uint32_t best = ends[0];
            float bestTotal = nodes[best].backtraceScore + nodes[r].score;
            for (std::size_t e = 1; e < endCount; ++e) {
                const float total = nodes[ends[e]].backtraceScore + nodes[r].score;
                if (total > bestTotal) {
                    best = ends[e];
                    bestTotal = total;
                }
            }
            nodes[r].prev = static_cast<std::int32_t>(best);
            nodes[r].backtraceScore = bestTotal;
        }
    }

    std::vector<std::uint32_t> path;
    // Following prev from the end node back to the start node yields the path in reverse, which is
    // why it is read back to front below.
    for (std::int32_t k = nodes[kEnd].prev; k != static_cast<std::int32_t>(kStart);
         k = nodes[static_cast<std::size_t>(k)].prev) {
        path.push_back(static_cast<std::uint32_t>(k));
    }
    std::vector<int> ids;
    ids.reserve(path.size());
    for (auto k = path.rbegin(); k != path.rend(); ++k) {
        const TokenLatticeNode& node = nodes[*k];
        // Any node carrying the unknown id, including a matched piece whose id equals it, is
        // written out as its characters' bytes.
        if (node.tokenId == unknownTokenId_) {
            appendBytes(ids, sentence.bytes(node.startOffset, node.startOffset + node.length));
        } else {
            ids.push_back(node.tokenId);
        }
    }
    return ids;
}

// Starts BPE from single characters, except that a user-defined piece is kept whole by taking the
// longest one matching at each position. For example, with a user-defined "<b>", "▁x<b>" starts as
// ▁, x and <b>.
std::vector<std::pair<std::size_t, std::size_t>> SentencePieceTokenizer::initialBPESymbols(
    const Sentence& sentence) const {
    const Trie& atomic = bpeAtomicPieces();
    const std::size_t n = sentence.size();
    std::vector<std::pair<std::size_t, std::size_t>> symbols;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        std::uint32_t node = 0;
        for (std::size_t j = i; j < n; ++j) {
            const auto next = atomic.child(node, sentence.characters[j]);
            if (!next) break;
            node = *next;
            // end moves only at complete pieces. A walk that runs past the last full match falls
            // back to that match, or to one character.
            if (atomic.ids[node] >= 0) end = j + 1;
        }
        symbols.emplace_back(i, end);
        i = end;
    }
    return symbols;
}

std::vector<int> SentencePieceTokenizer::encodeBPEWithByteFallback(const Sentence& sentence) const {
    struct Symbol {
        std::size_t begin, end;  // character range of the sentence
        // prev and next link the live symbols in order. A merge widens the left symbol and unlinks
        // the right one.
        std::int64_t prev, next;
        bool alive = true;
    };
    const std::vector<std::pair<std::size_t, std::size_t>> initial = initialBPESymbols(sentence);
    std::vector<Symbol> symbols;
    symbols.reserve(initial.size());
    for (const auto& [begin, end] : initial) {
        const auto index = static_cast<std::int64_t>(symbols.size());
        symbols.push_back({begin, end, index - 1, index + 1});
    }
    if (symbols.empty()) return {};
    // The last symbol has no successor, so the final list walk stops on −1.
    symbols.back().next = -1;

    // The merge always takes the best-scoring adjacent pair, the leftmost among equals. A queue
    // ordered the same way, whose entries are checked against the current symbols when taken,
    // makes the same choices as rescanning every pair after each merge, without its quadratic cost.
    struct Candidate {
        float score;
        std::size_t begin, end;  // character range of the merged pair
        std::int64_t left, right;
    };
    auto lowerPriority = [](const Candidate& a, const Candidate& b) {
        // priority_queue keeps the greatest element on top, so higher scores come first and, among
        // equal scores, the smaller begin.
        return a.score < b.score || (a.score == b.score && a.begin > b.begin);
    };
    std::vector<Candidate> storage;
    storage.reserve(symbols.size() * 2);
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(lowerPriority)> queue(lowerPriority,
                                                                                          std::move(storage));
    auto consider = [&](std::int64_t left) {
        if (left < 0) return;
        const std::int64_t right = symbols[static_cast<std::size_t>(left)].next;
        if (right < 0) return;
        const Symbol& l = symbols[static_cast<std::size_t>(left)];
        const Symbol& r = symbols[static_cast<std::size_t>(right)];
        const int id = trie_.find(sentence, l.begin, r.end);
        if (id < 0) return;
        const SentencePieceToken& piece = vocab_[static_cast<std::size_t>(id)];
        // Only a concatenation that is itself a normal or user-defined piece can be merged.
        if (!mergeable(piece.type)) return;
        // A NaN score would leave the queue without an order; it ranks below every number.
        const float score = std::isnan(piece.score) ? -std::numeric_limits<float>::infinity() : piece.score;
        queue.push({score, l.begin, r.end, left, right});
    };
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) consider(static_cast<std::int64_t>(i));

    while (!queue.empty()) {
        const Candidate candidate = queue.top();
        queue.pop();
        Symbol& l = symbols[static_cast<std::size_t>(candidate.left)];
        Symbol& r = symbols[static_cast<std::size_t>(candidate.right)];
        // Stale entries are skipped: a dead symbol, a left symbol whose neighbour changed, or a
        // right symbol widened by a later merge (its end moved). The left symbol's begin never
        // changes, so it needs no check.
        if (!l.alive || !r.alive || l.next != candidate.right || r.end != candidate.end) continue;
        l.end = r.end;
        l.next = r.next;
        r.alive = false;
        if (l.next >= 0) symbols[static_cast<std::size_t>(l.next)].prev = candidate.left;
        // The only new pairs are those touching the widened symbol: with its predecessor and with
        // its new successor.
        consider(l.prev);
        consider(candidate.left);
    }

    std::vector<int> ids;
    // Symbol 0 is never the right half of a merge, so it is always alive and the walk can start
    // there.
    for (std::int64_t s = 0; s >= 0; s = symbols[static_cast<std::size_t>(s)].next) {
        const Symbol& symbol = symbols[static_cast<std::size_t>(s)];
        const int id = trie_.find(sentence, symbol.begin, symbol.end);
        // A symbol that is not a piece, such as a character absent from the vocabulary, is written
        // out as bytes.
        if (id >= 0) {
            ids.push_back(id);
        } else {
            appendBytes(ids, sentence.bytes(symbol.begin, symbol.end));
        }
    }
    return ids;
}

// ----- decoding -------------------------------------------------------------------------------

std::string SentencePieceTokenizer::decode(std::span<const int> ids) const {
    const ByteTables& tables = byteTables();
    std::string joined;
    std::string pending;
    // A run of consecutive byte pieces is kept only if the whole run is valid UTF-8; otherwise the
    // entire run is dropped. For example, <0xC3> <0xA9> gives "é", but <0xC3> alone gives nothing.
    auto flush = [&] {
        if (pending.empty()) return;
        if (unicode::isValidUtf8(pending)) joined += pending;
        pending.clear();
    };
    for (const int id : ids) {
        // Out-of-range ids, control pieces and unused pieces are dropped without ending a byte
        // run.
        if (id < 0 || id >= vocabularySize()) continue;
        const SentencePieceToken& piece = vocab_[static_cast<std::size_t>(id)];
        if (piece.type == SentencePiecePieceType::control || piece.type == SentencePiecePieceType::unused) continue;
        const std::int16_t byte = tables.byteOf[static_cast<std::size_t>(id)];
        if (byte >= 0) {
            pending.push_back(static_cast<char>(byte));
        } else if (byte == kNotByteForm) {
            flush();
            joined += piece.token;
        }
    }
    flush();

    std::string text;
    text.reserve(joined.size());
    // Each meta symbol becomes one space. For example, pieces "▁Hello" and "▁world" join to
    // "▁Hello▁world", which becomes " Hello world" before the tab and space-separator trim.
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, kMetaSymbol.size(), kMetaSymbol) == 0) {
            text += ' ';
            i += kMetaSymbol.size();
        } else {
            text += joined[i++];
        }
    }
    return std::string(unicode::trimCodePoints(text, &isSpaceSeparatorOrTab));
}

}  // namespace vesk
