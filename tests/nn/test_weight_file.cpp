// Weight files are checked against their own size before mlx reads them: every way a header can promise data the
// file does not hold, and every entry that is not a regular file, is refused with a text naming the file, and a
// sound file loads unchanged.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/WeightFile.h"
#include "tests/audio/SpecialFiles.h"
#include "tests/nn/ArraySupport.h"

namespace vesk::nn {
namespace {

namespace fs = std::filesystem;
using testing::values;
using vesk::testing::SpecialFile;
using vesk::testing::makeSpecialFile;
using vesk::testing::nameOf;
using vesk::testing::refusalOf;

// An 8-byte little-endian header length, the header text, then `data` bytes.
std::string fileBytes(const std::string& header, std::size_t data, std::uint64_t headerLength) {
    // Writes headerLength least significant byte first. It is passed separately so a case can
    // claim a header the bytes do not hold: fileBytes("{}", 0, 100) is a 10-byte file claiming
    // 100.
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((headerLength >> (8 * i)) & 0xff);
    out += header;
    // Only the count of data bytes matters; their values wrap through the char cast.
    for (std::size_t i = 0; i < data; ++i) out += static_cast<char>(i);
    return out;
}

std::string fileBytes(const std::string& header, std::size_t data) { return fileBytes(header, data, header.size()); }

// Builds a header with one tensor named "w". The shape is spliced in as raw JSON text, so shapes
// that are not valid can be written.
std::string tensor(const std::string& dtype, const std::string& shape, std::uint64_t begin, std::uint64_t end) {
    return R"({"w": {"dtype": ")" + dtype + R"(", "shape": )" + shape + R"(, "data_offsets": [)" +
           std::to_string(begin) + ", " + std::to_string(end) + "]}}";
}

class WeightFile : public ::testing::Test {
protected:
    fs::path write(const std::string& bytes) { return scratch_.write("model.safetensors", bytes); }

    // The directory is named after the running test, so parameterised cases never share a file. It
    // is declared before dir_, so it is built first and dir_ can read its path.
    vesk::testing::ScratchDirectory scratch_{std::string("weight-file-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    const fs::path dir_ = scratch_.path();
};

struct BrokenCase {
    const char* name;
    std::string bytes;
    const char* problem;  // what follows "Failed to read weight file <path>: "
};

class BrokenWeightFile : public WeightFile, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenWeightFile, IsRefusedBeforeMlxReadsIt) {
    const auto file = write(GetParam().bytes);
    try {
        loadWeightFile(file);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read weight file " + file.string() + ": " + GetParam().problem);
    }
}

// Each expected text follows from its bytes. "{}" after the 8 length bytes makes 10 bytes, and
// 6<<30 is 6442450944. F32 [4] needs 16 data bytes where 10 exist, and F16 [2,3] needs 6×2 = 12,
// not 8. Three dimensions of 2147483647 overflow the byte count, so the text says only "needs
// more". 18446744073709551616 is one past the largest 64-bit value and comes back printed as a
// double.
INSTANTIATE_TEST_SUITE_P(
    Headers, BrokenWeightFile,
    ::testing::Values(
        BrokenCase{"TooShortForAHeader", "abc", "the file holds 3 bytes, too few for a header"},
        BrokenCase{"HeaderPastTheEnd", fileBytes("{}", 0, 100),
                   "the header length 100 does not fit the file of 10 bytes"},
        BrokenCase{"NoHeader", fileBytes("", 4, 0), "the header length is 0, so the file has no header"},
        BrokenCase{"HeaderBeyondTheLimit", fileBytes("{}", 0, std::uint64_t{6} << 30),
                   "the header length 6442450944 is beyond the limit of 100000000 bytes"},
        BrokenCase{"HeaderNotAnObject", fileBytes("[1, 2]", 0), "the header is not a JSON object"},
        BrokenCase{"DataCutShort", fileBytes(tensor("F32", "[4]", 0, 16), 10),
                   "tensor w has data_offsets [0,16] outside the 10 data bytes of the file"},
        BrokenCase{"OffsetsReversed", fileBytes(tensor("F32", "[1]", 8, 4), 16),
                   "tensor w has data_offsets [8,4] that end before they begin"},
        BrokenCase{"OffsetBeyond64Bits",
                   fileBytes(R"({"w": {"dtype": "U8", "shape": [1], "data_offsets": [0, 18446744073709551616]}})", 1),
                   "tensor w has data_offsets [0,1.8446744073709552e+19], not two whole numbers from 0 to "
                   "18446744073709551615"},
        BrokenCase{"NegativeOffset",
                   fileBytes(R"({"w": {"dtype": "U8", "shape": [1], "data_offsets": [-1, 0]}})", 1),
                   "tensor w has data_offsets [-1,0], not two whole numbers from 0 to 18446744073709551615"},
        BrokenCase{"OffsetsDisagreeWithTheShape", fileBytes(tensor("F16", "[2, 3]", 0, 8), 16),
                   "tensor w has data_offsets [0,8] for 8 bytes, its F16 shape [2,3] needs 12"},
        BrokenCase{"DimensionBeyondInt32", fileBytes(tensor("U8", "[4294967297]", 0, 1), 1),
                   "tensor w has an invalid shape [4294967297]"},
        BrokenCase{"ShapeOverflowingTheByteCount",
                   fileBytes(tensor("F32", "[2147483647, 2147483647, 2147483647]", 0, 4), 4),
                   "tensor w has data_offsets [0,4] for 4 bytes, its F32 shape [2147483647,2147483647,2147483647] "
                   "needs more"},
        BrokenCase{"NoOffsets", fileBytes(R"({"w": {"dtype": "F32", "shape": [1]}})", 4),
                   "tensor w has no data_offsets pair"}),
    [](const auto& info) { return std::string(info.param.name); });

// The header holds a "__metadata__" entry that is not a tensor and an empty [0,5] tensor whose
// offsets [12,12] span no bytes, so exactly two tensors load.
TEST_F(WeightFile, SoundFileLoadsItsTensors) {
    const std::vector<float> expected{1.5f, -2.0f, 0.25f};
    // The floats' raw bytes, in host order, are appended straight after the length prefix and
    // header that fileBytes gives with no data.
    std::string data(reinterpret_cast<const char*>(expected.data()), expected.size() * sizeof(float));
    const std::string header = R"({"__metadata__": {"format": "pt"}, "v": {"dtype": "F32", "shape": [3], )"
                               R"("data_offsets": [0, 12]}, "e": {"dtype": "I32", "shape": [0, 5], )"
                               R"("data_offsets": [12, 12]}})";
    const auto file = write(fileBytes(header, 0) + data);
    const auto tensors = loadWeightFile(file);
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(values(tensors.at("v")), expected);
    EXPECT_EQ(tensors.at("e").shape(), (mlx::core::Shape{0, 5}));
}

TEST_F(WeightFile, MissingFileReportsTheSystemError) {
    try {
        // The refusal carries the system's error text for the absent path.
        loadWeightFile(dir_ / "absent.safetensors");
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to read weight file " + (dir_ / "absent.safetensors").string() + ": No such file or directory");
    }
}

class WeightFileEntryKind : public WeightFile, public ::testing::WithParamInterface<SpecialFile> {};

// mlx would open a FIFO itself and wait for a writer for ever; the check refuses it first.
TEST_P(WeightFileEntryKind, IsRefusedBeforeMlxOpensIt) {
    const auto file = dir_ / "model.safetensors";
    makeSpecialFile(file, GetParam());
    // The load runs on another thread so that a load blocking on a FIFO cannot hang the test.
    auto load = std::async(std::launch::async, [&] { loadWeightFile(file); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "loading " << file << " does not return";
        // quick_exit skips destructors, because the std::async future's destructor would wait for
        // ever on the stuck thread.
        std::quick_exit(1);
    }
    try {
        load.get();
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to read weight file " + file.string() + ": " + refusalOf(GetParam()));
    }
}

// Covers a FIFO, a socket and a device node, each case named through nameOf.
INSTANTIATE_TEST_SUITE_P(NotRegular, WeightFileEntryKind,
                         ::testing::Values(SpecialFile::fifo, SpecialFile::socket,
                                           SpecialFile::device),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace vesk::nn
