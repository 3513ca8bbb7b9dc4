/*
 * Checks a safetensors file's structure before mlx loads it. WeightFileCheck opens the path as a
 * regular file, reads the 8-byte header length and the JSON header, and checks each tensor entry's
 * offsets and byte count against the data section. Any problem, filesystem errors included,
 * becomes a runtime_error naming the file; only a file that passes is handed to mlx.
 */
#include "nn/WeightFile.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "audio/RegularFile.h"

namespace vesk::nn {

namespace mx = mlx::core;

namespace {

// Bytes per element of a safetensors type name. A name not in the table gives nullopt, and that
// tensor's size is then left unchecked.
std::optional<std::uint64_t> elementSize(const std::string& dtype) {
    static const std::pair<const char*, std::uint64_t> kSizes[] = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"U16", 2}, {"I16", 2}, {"F16", 2},
        {"BF16", 2}, {"U32", 4}, {"I32", 4}, {"F32", 4},     {"U64", 8}, {"I64", 8}, {"C64", 8},
    };
    for (const auto& [name, size] : kSizes)
        if (dtype == name) return size;
    return std::nullopt;
}

class WeightFileCheck {
public:
    explicit WeightFileCheck(const std::filesystem::path& path) : path_(path) {}

    void run() const {
        try {
            RegularFile file(path_);
            check(file);
        } catch (const std::filesystem::filesystem_error& e) {
            fail(e.code().message());
        }
    }

private:
    [[noreturn]] void fail(const std::string& problem) const {
        throw std::runtime_error("Failed to read weight file " + path_.string() + ": " + problem);
    }

    void read(RegularFile& file, void* into, std::uint64_t count) const {
        // A read that returns fewer bytes than asked for is a failure, not partial data.
        if (file.read(into, count) != count) fail("short read");
    }

    void check(RegularFile& file) const {
        const std::uint64_t fileSize = file.size();
        // This check comes first, so fileSize - 8 below cannot wrap.
        if (fileSize < 8) fail("the file holds " + std::to_string(fileSize) + " bytes, too few for a header");
        unsigned char lengthBytes[8];
        read(file, lengthBytes, 8);
        std::uint64_t headerLength = 0;
        // Little-endian: byte 0 ends in the low bits, so the hex bytes 10 00 00 00 00 00 00 00
        // give 16.
        for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | lengthBytes[i];
        if (headerLength == 0) fail("the header length is 0, so the file has no header");
        // A sparse file can be as large as the header it claims, which would take long to read and then exhaust
        // memory.
        if (headerLength > kHeaderLimit)
            fail("the header length " + std::to_string(headerLength) + " is beyond the limit of " +
                 std::to_string(kHeaderLimit) + " bytes");
        // The header must fit in the bytes after the length field.
        if (headerLength > fileSize - 8)
            fail("the header length " + std::to_string(headerLength) + " does not fit the file of " +
                 std::to_string(fileSize) + " bytes");
        std::string header(headerLength, '\0');
        read(file, header.data(), headerLength);
        // Parsing without exceptions yields a discarded value on bad JSON; that value is not an
        // object, so it fails below.
        const auto document = nlohmann::json::parse(header, nullptr, false);
        if (!document.is_object()) fail("the header is not a JSON object");

        // Offsets count from the end of the header, so this is the size they must stay within.
        const std::uint64_t dataBytes = fileSize - 8 - headerLength;
        for (const auto& [name, entry] : document.items()) {
            // The reserved metadata entry holds no tensor.
            if (name == "__metadata__") continue;
            checkTensor(name, entry, dataBytes);
        }
    }

    void checkTensor(const std::string& name, const nlohmann::json& entry, std::uint64_t dataBytes) const {
        const auto bad = [&](const std::string& problem) { fail("tensor " + name + " " + problem); };
        // Each bad() call throws, so every dereference after a check sees a value that passed it.
        if (!entry.is_object()) bad("is not described by an object");
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string()) bad("has no element type");
        if (shape == entry.end() || !shape->is_array()) bad("has no shape");
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) bad("has no data_offsets pair");
        // The JSON reader keeps a negative number as signed and one beyond 64 bits as a float.
        if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned())
            bad("has data_offsets " + offsets->dump() + ", not two whole numbers from 0 to " +
                std::to_string(std::numeric_limits<std::uint64_t>::max()));
        const auto begin = (*offsets)[0].get<std::uint64_t>();
        const auto end = (*offsets)[1].get<std::uint64_t>();
        if (begin > end) bad("has data_offsets " + offsets->dump() + " that end before they begin");
        // end may equal dataBytes because the offsets form a half-open range.
        if (end > dataBytes)
            bad("has data_offsets " + offsets->dump() + " outside the " + std::to_string(dataBytes) +
                " data bytes of the file");

        const auto size = elementSize(dtype->get<std::string>());
        if (!size) return;
        // Dimensions beyond int32 would wrap inside mlx.
        std::uint64_t bytes = *size;
        bool overflow = false, empty = false;
        for (const auto& dimension : *shape) {
            if (!dimension.is_number_unsigned() ||
                dimension.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                bad("has an invalid shape " + shape->dump());
            const auto extent = dimension.get<std::uint64_t>();
            empty = empty || extent == 0;
            // Overflow is noted before multiplying, while the product still fits. F32 [2, 3] gives
            // 4·2·3 = 24 bytes, which must equal end - begin.
            overflow = overflow || (extent != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / extent);
            bytes *= extent;
        }
        // An empty dimension empties the tensor, whatever the others multiplied up to.
        if (empty) {
            // A shape of [0, 5] in F32 needs 0 bytes, so offsets [8, 8] pass.
            bytes = 0;
            overflow = false;
        }
        if (overflow || bytes != end - begin)
            bad("has data_offsets " + offsets->dump() + " for " + std::to_string(end - begin) + " bytes, its " +
                dtype->get<std::string>() + " shape " + shape->dump() + " needs " +
                (overflow ? std::string("more") : std::to_string(bytes)));
    }

    // The bound the safetensors format sets for its readers: a header is only a table of names, types, shapes and
    // offsets.
    static constexpr std::uint64_t kHeaderLimit = 100'000'000;

    // Refers to the caller's path; the check object exists only within loadWeightFile's statement.
    const std::filesystem::path& path_;
};

}  // namespace

std::unordered_map<std::string, mx::array> loadWeightFile(const std::filesystem::path& path) {
    WeightFileCheck(path).run();
    // .first is the tensor map; the file's metadata is dropped.
    return mx::load_safetensors(path.string(), mx::Device::cpu).first;
}

}  // namespace vesk::nn
