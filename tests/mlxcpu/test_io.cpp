// safetensors: round trips for every dtype, and malformed files that must fail cleanly with a clear message.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "TestUtil.h"

namespace {

// A folder of this process's own for the files the tests write, removed when the process ends.
std::string scratch(const std::string& name) {
  // A function-local static, so the folder is made on the first call and removed by the destructor
  // at process exit; the pid in its name keeps test processes that run at once apart.
  static const struct Dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vesk-mlx-io-" + std::to_string(getpid()));
    Dir() { std::filesystem::create_directories(path); }
    ~Dir() {
      // Uses the error_code overload so that a failed cleanup at exit does not throw from the
      // destructor.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  return (dir.path / name).string();
}

// A file with an explicit header length, header text and data bytes.
std::string writeRaw(const std::string& name, uint64_t headerLen, const std::string& header, size_t dataBytes) {
  std::string path = scratch(name);
  std::ofstream f(path, std::ios::binary);
  // Writes the 8 bytes of headerLen as they lie in memory, which is the little-endian u64 prefix
  // safetensors expects when the host is little-endian; the length need not match the header text.
  f.write(reinterpret_cast<const char*>(&headerLen), 8);
  f << header;
  // Every data byte is 0x01, which is what the fp8 test reads back.
  f << std::string(dataBytes, '\x01');
  return path;
}

std::string withHeader(const std::string& name, const std::string& header, size_t dataBytes) {
  // Uses the true header length, so only the header content or the amount of data can be wrong.
  return writeRaw(name, header.size(), header, dataBytes);
}

TEST(Safetensors, RoundTripsEveryDtypeShapeAndMetadata) {
  std::unordered_map<std::string, mx::array> m;
  // 13 dtypes; the values 0 to 126 fit every integer type's range, int8 included, and 0 against
  // nonzero gives both bool values.
  std::vector<mx::Dtype> types{mx::bool_,  mx::uint8,   mx::uint16,   mx::uint32,  mx::uint64,
                               mx::int8,   mx::int16,   mx::int32,    mx::int64,   mx::float16,
                               mx::float32, mx::bfloat16, mx::complex64};
  for (size_t i = 0; i < types.size(); ++i)
    m.insert({"t" + std::to_string(i), mx::astype(mx::array({1.f, 0.f, 3.f, 4.f, 5.f, 126.f}, {2, 3}), types[i])});
  // The transpose of a 2×3 arange is a non-contiguous view; saving must write it in logical order,
  // hence 0, 3, 1, 4, 2, 5 on reading.
  m.insert({"strided", mx::transpose(mx::reshape(mx::arange(6), {2, 3}))});
  m.insert({"scalar", mx::array(2.5f)});
  std::string path = scratch("all");
  mx::save_safetensors(path, m, {{"format", "mlx"}, {"note", "x"}});
  // The path is saved without the suffix and loaded with ".safetensors" added, so the save is
  // expected to append it.
  auto [loaded, meta] = mx::load_safetensors(path + ".safetensors");
  ASSERT_EQ(loaded.size(), m.size());
  for (size_t i = 0; i < types.size(); ++i) {
    const mx::array& a = loaded.at("t" + std::to_string(i));
    EXPECT_EQ(a.dtype(), types[i]);
    EXPECT_EQ(a.shape(), (mx::Shape{2, 3}));
    // array_equal compares against the in-memory original, so each dtype must survive the round
    // trip exactly.
    EXPECT_TRUE(mx::array_equal(a, m.at("t" + std::to_string(i))).item<bool>()) << types[i];
  }
  EXPECT_EQ(values<int32_t>(loaded.at("strided")), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(loaded.at("scalar").ndim(), 0u);
  EXPECT_EQ(meta, (std::unordered_map<std::string, std::string>{{"format", "mlx"}, {"note", "x"}}));
}

TEST(Safetensors, SavingRejectsWhatCannotBeStored) {
  // An array with zero elements is rejected with invalid_argument.
  EXPECT_THROW(mx::save_safetensors(scratch("e"), {{"e", mx::zeros({0})}}), std::invalid_argument);
  EXPECT_THROW(mx::save_safetensors(scratch("d"), {{"d", mx::astype(mx::array({1.f}), mx::float64)}}),
               std::exception);  // mlx: runtime_error, mlxcpu: invalid_argument
  // Without metadata the entry is still written (as null), and reads back as empty.
  mx::save_safetensors(scratch("plain.safetensors"), {{"a", mx::array({1.f})}});
  // The file was saved with the suffix already given, so it is loaded under the same name.
  auto [t, meta] = mx::load_safetensors(scratch("plain.safetensors"));
  EXPECT_TRUE(meta.empty());
  EXPECT_EQ(t.size(), 1u);
}

TEST(Safetensors, ReadsFp8AsRawBytes) {
  // F8_E4M3 has no matching dtype here, so the two bytes come back as uint8, each 0x01 from
  // writeRaw.
  auto path = withHeader("fp8", R"({"w":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})", 2);
  auto [t, meta] = mx::load_safetensors(path);
  EXPECT_EQ(t.at("w").dtype(), mx::uint8);
  EXPECT_EQ(values<uint8_t>(t.at("w")), (std::vector<uint8_t>{1, 1}));
}

std::string shortFile() {
  std::string path = scratch("short");
  // Three bytes are fewer than the 8-byte length prefix.
  std::ofstream(path, std::ios::binary) << "abc";
  return path;
}

struct BadFile {
  const char* name;
  std::string path;
  const char* problem;  // must appear in the message
};

TEST(Safetensors, MalformedFilesThrowNamingTheFileAndTheProblem) {
  // On other backends the test is skipped, not failed.
  if (!onMlxcpu) GTEST_SKIP() << "mlxcpu's validating reader; mlx checks less and reads lazily";
  const std::string f4 = R"("dtype":"F32","shape":[2])";
  // In the first case the header claims 1000000 bytes, but the file holds only the 5 bytes of
  // "{\"x\":".
  const BadFile cases[] = {
      {"header beyond file", writeRaw("long", 1000000, "{\"x\":", 0), "beyond the file"},
      {"zero header", writeRaw("zero", 0, "", 8), "header length 0"},
      {"huge header", writeRaw("huge", 200000000, "{}", 0), "invalid"},
      {"too short", shortFile(), "too short"},
      {"not json", withHeader("notjson", "{not json", 0), "not valid JSON"},
      {"not an object", withHeader("array", "[1,2]", 0), "not a JSON object"},
      {"unknown dtype", withHeader("f64", R"({"x":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", 8),
       "unsupported dtype F64"},
      {"offsets outside data", withHeader("outside", "{\"x\":{" + f4 + ",\"data_offsets\":[0,8]}}", 4), "beyond"},
      {"reversed offsets", withHeader("reversed", "{\"x\":{" + f4 + ",\"data_offsets\":[8,0]}}", 8), "reversed"},
      {"wrong size", withHeader("size", "{\"x\":{" + f4 + ",\"data_offsets\":[0,4]}}", 8), "need 8"},
      {"overlap",
       withHeader("overlap", "{\"x\":{" + f4 + ",\"data_offsets\":[0,8]},\"y\":{" + f4 + ",\"data_offsets\":[4,12]}}", 12),
       "overlap"},
      {"negative dim", withHeader("negdim", R"({"x":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", 0),
       "invalid dimension"},
      {"missing offsets", withHeader("nooff", "{\"x\":{" + f4 + "}}", 8), "data_offsets"},
      {"missing file", scratch("does-not-exist.safetensors"), "cannot open"},
  };
  for (const auto& c : cases) {
    try {
      mx::load_safetensors(c.path);
      // A load that returns is a failure; an exception other than runtime_error escapes and fails
      // the test as well.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      std::string msg = e.what();
      // The message must name both the file path and the problem text.
      EXPECT_NE(msg.find(c.path), std::string::npos) << c.name << ": " << msg;
      EXPECT_NE(msg.find(c.problem), std::string::npos) << c.name << ": " << msg;
    }
  }
}

// Large tensors are read in pieces of a few MiB, on several threads: every byte must land where it belongs,
// for tensors just below, at and across a piece's end and for the small ones between them.
TEST(Safetensors, LargeTensorsRoundTripWhateverTheirSize) {
  // The number of floats in 4 MiB, the piece size these tensors are laid around.
  const int kPieceFloats = (4 << 20) / 4;
  std::unordered_map<std::string, mx::array> m;
  // Sizes one float below, at and one above a piece, a tensor spanning more than two pieces, and
  // two small tensors that sit between them in the file.
  const std::vector<int> sizes{kPieceFloats - 1, kPieceFloats, kPieceFloats + 1, 2 * kPieceFloats + 3, 7, 1};
  for (size_t i = 0; i < sizes.size(); ++i)
    m.insert({"t" + std::to_string(i), mx::arange(float(i), float(i) + float(sizes[i]), 1.f, mx::float32)});
  // int16 elements are 2 bytes, so this tensor covers different piece boundaries than the float
  // ones of similar element count.
  m.insert({"halves", mx::astype(mx::reshape(mx::arange(3 * kPieceFloats), {3, kPieceFloats}), mx::int16)});
  const std::string path = scratch("large.safetensors");
  mx::save_safetensors(path, m);
  auto [loaded, meta] = mx::load_safetensors(path);
  ASSERT_EQ(loaded.size(), m.size());
  for (const auto& [name, a] : m) {
    SCOPED_TRACE(name);
    EXPECT_EQ(loaded.at(name).shape(), a.shape());
    EXPECT_TRUE(mx::array_equal(loaded.at(name), a).item<bool>());
  }
  // The large file is deleted now instead of waiting for the folder cleanup at exit.
  std::filesystem::remove(path);
}

TEST(Safetensors, TruncatedDataIsDetectedBeforeReading) {
  if (!onMlxcpu) GTEST_SKIP() << "mlx reads lazily and ignores a short read";
  mx::save_safetensors(scratch("full.safetensors"), {{"a", mx::zeros({64})}, {"b", mx::ones({64})}});
  // Cutting 10 bytes keeps the header intact, but the data then ends before the end offset of the
  // last tensor.
  std::filesystem::resize_file(scratch("full.safetensors"), std::filesystem::file_size(scratch("full.safetensors")) - 10);
  EXPECT_THROW(mx::load_safetensors(scratch("full.safetensors")), std::runtime_error);
}

}  // namespace
