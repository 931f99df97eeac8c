// A small zip writer for tests: packages with stored, deflate, bzip2 and zstd entries,
// Unix modes, a comment, and deliberate faults (a wrong CRC-32, a false size). Header-only; the test
// program links zlib, libbz2 and libzstd.
#pragma once

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fs/zip.hpp"

namespace test_zip {

// The values are the method numbers of the zip format and go unchanged into both headers of an
// entry.
enum Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct Entry {
  std::string name;
  std::string data;
  Method method = Deflate;
  // When set, the entry is marked as made on Unix and the mode goes into its external attributes;
  // otherwise it is marked MS-DOS with attributes of 0.
  std::optional<std::uint32_t> unix_mode = std::nullopt;  // st_mode bits, type included
  bool bad_crc = false;
  // Both headers carry this value, while the compressed size stays true, so a reader can still
  // find where the data ends.
  std::optional<std::uint32_t> declared_size = std::nullopt;  // a lie in place of the real size
};

// Returns the bare compressed bytes as a zip entry holds them. A library failure throws, so no
// archive is built from partial data.
inline std::string compress(const std::string& data, Method method) {
  switch (method) {
    case Stored:
      return data;
    case Deflate: {
      z_stream z{};
      // Negative window bits ask zlib for a raw deflate stream, without the zlib header and
      // checksum, which is the form zip entries use.
      if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      // The buffer is sized for the worst case so that one deflate call can finish; anything but
      // Z_STREAM_END below is therefore an error.
      std::string out(deflateBound(&z, data.size()) + 16, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case Bzip2: {
      // Room for the worst case of bzip2, which is about 1% plus 600 bytes: 1000 bytes of data get
      // 1720. The call takes size as the room available and leaves the length written in it.
      unsigned size = static_cast<unsigned>(data.size() * 1.02 + 700);
      std::string out(size, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                   static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
      out.resize(size);
      return out;
    }
    case Zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  return data;
}

// Zip numbers are little-endian, so 0x1234 is written as 34 12. Bits above the low 16 are dropped.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, which keeps the whole number little-endian: 0x04034b50 comes out as 50 4b 03 04,
// the "PK" mark that opens a local header.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The bytes of a zip archive holding `entries` in order, with `comment`.
inline std::string make(const std::vector<Entry>& entries, const std::string& comment) {
  // The local headers and data grow in out while the matching directory records grow in central,
  // which is appended once all entries are placed.
  std::string out, central;
  for (const auto& e : entries) {
    const std::string packed = compress(e.data, e.method);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Flipping bits guarantees a value different from the real one; both headers get the same
    // wrong CRC, so they still agree with each other.
    if (e.bad_crc) crc ^= 0x5a5a5a5a;
    // Taken before the local header is written, because the directory record must point at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Zip versions are stored as ten times the number, so 63 means 6.3 and 46 means 4.6.
    const std::uint32_t version = e.method == Zstd ? 63 : 46;
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, 0);  // flags
    put16(out, e.method);
    put16(out, 0);     // time
    // Day 1 in the low five bits, month 1 above them (1 << 5) and year 0, counted from 1980: 1 +
    // 32 = 0x21.
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    put32(central, 0x02014b50);
    // The high byte names the system and 3 is Unix: with version 46 the field is 0x032e. Readers
    // use it to decide whether the attributes hold a mode.
    put16(central, e.unix_mode ? (3u << 8) | version : version);  // made by: Unix or MS-DOS
    put16(central, version);
    put16(central, 0);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The mode fills the upper 16 bits: a regular file with 0644 is 0x81a4, stored as 0x81a40000.
    put32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    put32(central, offset);
    central += e.name;
  }
  // Must be read before central is appended, since the end record gives the position where the
  // directory starts.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then entries in all; they are equal because the archive is a single
  // part. The fields are 16 bits wide, so at most 65535 entries fit.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

// A comment naming the vendor and `triple`.
inline std::string comment(std::string_view triple = common::fs::zip::target_triple()) {
  // The values are joined into the JSON text without escaping, so a triple must not hold quotes or
  // backslashes.
  return R"({"signer":")" + std::string(common::fs::zip::kVendorSigner) + R"(","triple":")" + std::string(triple) +
         R"("})";
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace test_zip
