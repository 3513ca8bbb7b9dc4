// safetensors reading and writing. The whole header is validated before any tensor is read, so a malformed
// file loads nothing and never makes the reader touch bytes outside the file.
#include "mlx/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using namespace detail;

namespace {

// Upper bound on the header length, checked before the header string is allocated, so a corrupt
// length field cannot request a buffer of that size.
constexpr uint64_t kMaxHeader = 100000000;

// Maps a header dtype name to the Dtype the tensor loads as; an unknown name gives nullopt, which
// the loader reports as an unsupported dtype.
std::optional<Dtype> dtypeFromName(const std::string& s) {
  static const std::map<std::string, Dtype> names = {
      {"F32", float32}, {"F16", float16}, {"BF16", bfloat16}, {"I64", int64},  {"I32", int32},
      {"I16", int16},   {"I8", int8},     {"U64", uint64},    {"U32", uint32}, {"U16", uint16},
      {"U8", uint8},    {"BOOL", bool_},  {"C64", complex64}, {"F8_E4M3", uint8}};
  auto it = names.find(s);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// The reverse of dtypeFromName, used when saving; any dtype without a case here throws
// invalid_argument.
std::string nameFromDtype(Dtype t) {
  switch (t.val()) {
    case Dtype::Val::float32: return "F32";
    case Dtype::Val::float16: return "F16";
    case Dtype::Val::bfloat16: return "BF16";
    case Dtype::Val::int64: return "I64";
    case Dtype::Val::int32: return "I32";
    case Dtype::Val::int16: return "I16";
    case Dtype::Val::int8: return "I8";
    case Dtype::Val::uint64: return "U64";
    case Dtype::Val::uint32: return "U32";
    case Dtype::Val::uint16: return "U16";
    case Dtype::Val::uint8: return "U8";
    case Dtype::Val::bool_: return "BOOL";
    case Dtype::Val::complex64: return "C64";
    default: throw std::invalid_argument("[save_safetensors] Dtype " + dtypeName(t) + " is not supported.");
  }
}

// Owns a read-only descriptor and closes it once on destruction; copying is deleted so two objects
// never close the same descriptor.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Returns 0 when fstat fails, which the loader then rejects as too short for the header length.
  uint64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  // Reads exactly n bytes at offset; false on a short read or error.
  bool read(void* dst, uint64_t n, uint64_t offset) const {
    char* p = static_cast<char*>(dst);
    while (n > 0) {
      // pread takes an explicit offset and leaves the shared file position alone, so the loader's
      // threads can read different pieces through one File at once; each call asks for at most 1
      // GiB.
      ssize_t got = ::pread(fd_, p, size_t(std::min<uint64_t>(n, 1u << 30)), off_t(offset));
      // An interrupted call is retried; zero bytes (end of file before n bytes) or any other error
      // ends the read with false.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= uint64_t(got);
      offset += uint64_t(got);
    }
    return true;
  }

 private:
  int fd_;
};

// One validated header entry; begin and end are byte offsets counted from the start of the data
// section, which follows the 8 length bytes and the header.
struct TensorEntry {
  std::string name;
  Dtype dtype = float32;
  Shape shape;
  uint64_t begin = 0, end = 0;
};

}  // namespace

SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice) {
  // Returns the error rather than throwing it, so every caller writes `throw fail(...)` and each
  // message names the file.
  auto fail = [&](const std::string& problem) -> std::runtime_error {
    return std::runtime_error("[load_safetensors] Failed to load '" + file + "': " + problem);
  };
  File f(file);
  if (!f.ok()) throw fail(std::string("cannot open file (") + std::strerror(errno) + ")");
  uint64_t fileSize = f.size();
  unsigned char lenBytes[8];
  if (fileSize < 8 || !f.read(lenBytes, 8, 0))
    throw fail("file of " + std::to_string(fileSize) + " bytes is too short for the header length");
  uint64_t headerLen = 0;
  // The length is little-endian: byte 7 goes in first and ends up most significant, so bytes 10 00
  // 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | lenBytes[i];
  if (headerLen == 0 || headerLen >= kMaxHeader)
    throw fail("header length " + std::to_string(headerLen) + " is invalid");
  // fileSize - 8 cannot underflow here because a file shorter than 8 bytes was rejected above.
  if (headerLen > fileSize - 8)
    throw fail("header length " + std::to_string(headerLen) + " reaches beyond the file of " +
               std::to_string(fileSize) + " bytes");
  std::string header(size_t(headerLen), '\0');
  if (!f.read(header.data(), headerLen, 8)) throw fail("cannot read the header");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(header);
  } catch (const nlohmann::json::exception& e) {
    throw fail(std::string("header is not valid JSON (") + e.what() + ")");
  }
  if (!j.is_object()) throw fail("header is not a JSON object");
  // dataSize cannot underflow because the check above keeps 8 + headerLen within fileSize.
  const uint64_t dataStart = 8 + headerLen, dataSize = fileSize - dataStart;

  std::unordered_map<std::string, std::string> metadata;
  std::vector<TensorEntry> entries;
  for (auto& [key, value] : j.items()) {
    if (key == "__metadata__") {
      // A null __metadata__ is skipped; non-string metadata values are kept as their JSON text, so
      // 3 becomes "3".
      if (value.is_null()) continue;
      if (!value.is_object()) throw fail("__metadata__ is not an object");
      for (auto& [mk, mv] : value.items()) metadata[mk] = mv.is_string() ? mv.get<std::string>() : mv.dump();
      continue;
    }
    auto bad = [&](const std::string& what) { return fail("tensor '" + key + "': " + what); };
    if (!value.is_object()) throw bad("entry is not an object");
    auto dt = value.find("dtype");
    auto sh = value.find("shape");
    auto off = value.find("data_offsets");
    if (dt == value.end() || !dt->is_string()) throw bad("missing or invalid dtype");
    if (sh == value.end() || !sh->is_array()) throw bad("missing or invalid shape");
    if (off == value.end() || !off->is_array() || off->size() != 2) throw bad("missing or invalid data_offsets");
    TensorEntry e;
    e.name = key;
    auto t = dtypeFromName(dt->get<std::string>());
    // The dtype is checked against the supported names before the shape, so an unknown dtype is
    // reported even when its shape or offsets are also bad.
    if (!t) throw fail("[safetensor] unsupported dtype " + dt->get<std::string>() + " (tensor '" + key + "')");
    e.dtype = *t;
    uint64_t count = 1;
    // Each dimension must be a nonnegative integer that fits in int32; for shape [2, 3] and F32,
    // count ends at 6 and the entry must hold 24 bytes.
    for (auto& d : *sh) {
      if (!d.is_number_unsigned() || d.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max()))
        throw bad("invalid dimension " + d.dump() + " in shape");
      uint64_t v = d.get<uint64_t>();
      e.shape.push_back(int32_t(v));
      // Dividing by 16 leaves headroom so that count stays small enough for count * dtype size in
      // the byte check below not to overflow; a zero dimension skips the test and makes count 0,
      // which then requires begin == end.
      if (v != 0 && count > std::numeric_limits<uint64_t>::max() / 16 / v) throw bad("shape is too large");
      count *= v;
    }
    for (auto& o : *off)
      if (!o.is_number_unsigned()) throw bad("invalid data_offsets " + off->dump());
    e.begin = (*off)[0].get<uint64_t>();
    e.end = (*off)[1].get<uint64_t>();
    if (e.begin > e.end) throw bad("data_offsets " + off->dump() + " are reversed");
    // Checked against the data section alone, so no later read can go past the end of the file.
    if (e.end > dataSize)
      throw bad("data_offsets " + off->dump() + " reach beyond the " + std::to_string(dataSize) + " data bytes");
    if (e.end - e.begin != count * e.dtype.size())
      throw bad("holds " + std::to_string(e.end - e.begin) + " bytes but dtype " + dt->get<std::string>() +
                " and shape " + shapeString(e.shape) + " need " + std::to_string(count * e.dtype.size()));
    entries.push_back(std::move(e));
  }
  // Tensors of zero bytes take no space and are left out; after sorting by begin, each tensor must
  // start at or after the previous one ends, so [0, 8] and [4, 12] are rejected while [0, 8] and
  // [8, 12] pass.
  std::vector<const TensorEntry*> order;
  for (auto& e : entries)
    if (e.end > e.begin) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i]->begin < order[i - 1]->end)
      throw fail("tensors '" + order[i - 1]->name + "' and '" + order[i]->name + "' overlap");

  // The data is read in pieces on the pool's threads: most of a read's time is the kernel giving the buffers
  // their pages and copying into them, and one thread did all of it (a 300 MB file took most of a second).
  struct Piece {
    const TensorEntry* entry;
    char* dst;
    uint64_t offset, bytes;
  };
  // 4 MiB pieces: a 10 MiB tensor becomes three reads of 4, 4 and 2 MiB.
  constexpr uint64_t kPieceBytes = uint64_t(4) << 20;
  std::unordered_map<std::string, array> tensors;
  std::vector<Piece> pieces;
  for (auto& e : entries) {
    // Every array is allocated before any read starts, and entries is not resized from here on, so
    // the entry and destination pointers stored in the pieces stay valid.
    array a = newArray(e.shape, e.dtype);
    char* dst = static_cast<char*>(a.data<void>());
    for (uint64_t at = e.begin; at < e.end; at += kPieceBytes)
      pieces.push_back({&e, dst + (at - e.begin), dataStart + at, std::min(kPieceBytes, e.end - at)});
    tensors.insert({e.name, a});
  }
  // A grain of 1 makes each piece a task of its own.
  parallelFor(int64_t(pieces.size()), 1, [&](int64_t b, int64_t end) {
    for (int64_t i = b; i < end; ++i) {
      const Piece& piece = pieces[size_t(i)];
      if (!f.read(piece.dst, piece.bytes, piece.offset))
        throw fail("cannot read the data of tensor '" + piece.entry->name + "'");
    }
  });
  return {std::move(tensors), std::move(metadata)};
}

void save_safetensors(std::string file, std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata) {
  const std::string ext = ".safetensors";
  // Appends the extension when the name lacks it: "model" becomes "model.safetensors", while
  // "a.safetensors" is kept.
  if (file.size() < ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0) file += ext;
  std::vector<std::string> keys;
  for (auto& [k, v] : a) keys.push_back(k);
  // Sorting the keys fixes the order of both the header entries and the data, and so the offsets
  // each array gets.
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json header;
  if (metadata.empty()) {
    // With no metadata the header still carries the key, with a null value, which the loader
    // skips.
    header["__metadata__"] = nullptr;
  } else {
    std::map<std::string, std::string> sorted(metadata.begin(), metadata.end());
    header["__metadata__"] = sorted;
  }
  std::vector<array> data;
  uint64_t offset = 0;
  for (auto& k : keys) {
    const array& v = a.at(k);
    // Empty and float64 arrays are rejected before anything is written, so a failure here leaves
    // no partial file.
    if (v.size() == 0) throw std::invalid_argument("[save_safetensors] Cannot save empty array '" + k + "'.");
    if (v.dtype() == float64)
      throw std::invalid_argument("[save_safetensors] Cannot save float64 array '" + k + "'.");
    std::vector<int64_t> shape(v.shape().begin(), v.shape().end());
    // Offsets are assigned back to back in key order: the first array takes [0, nbytes] and the
    // next begins where it ends.
    header[k] = {{"dtype", nameFromDtype(v.dtype())}, {"shape", shape}, {"data_offsets", {offset, offset + v.nbytes()}}};
    offset += v.nbytes();
    // rowContiguous makes the bytes written match the row-major order the recorded shape implies.
    data.push_back(rowContiguous(v));
  }
  std::string h = header.dump();
  // Pads the header with spaces to a multiple of 8 bytes: 13 bytes get 3 spaces and become 16, and
  // the padded length is the one recorded.
  h.append((8 - h.size() % 8) % 8, ' ');
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("[save_safetensors] Cannot open '" + file + "' for writing.");
  uint64_t n = h.size();
  unsigned char len[8];
  // Writes the length little-endian, lowest byte first, matching the loop that reads it back.
  for (int i = 0; i < 8; ++i) len[i] = (unsigned char)(n >> (8 * i));
  out.write(reinterpret_cast<const char*>(len), 8);
  out.write(h.data(), std::streamsize(h.size()));
  for (auto& d : data) out.write(d.data<char>(), std::streamsize(d.nbytes()));
  // Write errors only become visible through the stream state, so a single check after the flush
  // covers every write above.
  if (!out.flush()) throw std::runtime_error("[save_safetensors] Failed writing '" + file + "'.");
}

}  // namespace mlx::core
