// Hand-made archives for the unpacking tests: exact bytes, so that a test can lie
// about sizes and types in ways no archiver would. Gzip output uses stored
// deflate blocks; compression is not what these tests are about.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testarchive {

inline uint32_t crc32(std::string_view data, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// ---- tar ----

struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  int64_t size = -1;  // declared size; -1: data's length
  std::string link;
  unsigned mode = 0644;
};

inline void octal(char* field, size_t width, uint64_t v) {
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
  std::copy(digits.begin(), digits.end(), field);
  field[width - 1] = '\0';
}

inline std::string tarHeader(const TarEntry& e) {
  std::array<char, 512> h{};
  auto put = [&](size_t off, size_t width, std::string_view s) {
    std::copy_n(s.data(), std::min(width, s.size()), h.data() + off);
  };
  put(0, 100, e.name);
  octal(&h[100], 8, e.mode);
  octal(&h[108], 8, 0);
  octal(&h[116], 8, 0);
  uint64_t size = e.size >= 0 ? static_cast<uint64_t>(e.size) : e.data.size();
  if (size < (uint64_t{1} << 33)) {
    octal(&h[124], 12, size);
  } else {  // base-256 for sizes octal cannot hold
    h[124] = static_cast<char>(0x80);
    for (int i = 11; i >= 1; i--, size >>= 8) h[124 + i] = static_cast<char>(size & 0xff);
  }
  octal(&h[136], 12, 0);
  h[156] = e.type;
  put(157, 100, e.link);
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  std::fill_n(&h[148], 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(&h[148], 7, sum);
  h[155] = ' ';
  return std::string(h.data(), h.size());
}

inline std::string tarPadded(std::string_view data) {
  std::string out(data);
  out.append((512 - out.size() % 512) % 512, '\0');
  return out;
}

// One pax record "LEN key=value\n", LEN counting itself.
inline std::string paxRecord(const std::string& key, const std::string& value) {
  size_t body = key.size() + value.size() + 3;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

// A whole entry: header and data padded to the block size. The data written is
// e.data, whatever size the header declares.
inline std::string tarEntry(const TarEntry& e) { return tarHeader(e) + tarPadded(e.data); }

inline std::string tarPax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (auto& [k, v] : records) body += paxRecord(k, v);
  return tarEntry({.name = type == 'g' ? "GlobalHead" : "PaxHeader/x", .type = type, .data = body});
}

inline std::string tarGnuLongName(const std::string& name) {
  return tarEntry({.name = "././@LongLink", .type = 'L', .data = name + std::string(1, '\0')});
}

// Streams a gzip file made of stored deflate blocks.
class GzWriter {
 public:
  explicit GzWriter(const std::filesystem::path& p) : out_(p, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + p.string());
    out_.write("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  }
  void write(std::string_view data) {
    crc_ = crc32(data, crc_);
    size_ += data.size();
    buf_.append(data);
    while (buf_.size() >= 65535) flushBlock(65535, false);
  }
  void close() {
    flushBlock(buf_.size(), true);
    std::string tail;
    put32(tail, crc_);
    put32(tail, static_cast<uint32_t>(size_));
    out_.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out_.close();
  }

 private:
  void flushBlock(size_t n, bool last) {
    std::string h(1, last ? '\x01' : '\x00');
    put16(h, static_cast<uint32_t>(n));
    put16(h, static_cast<uint32_t>(~n & 0xffff));
    out_.write(h.data(), static_cast<std::streamsize>(h.size()));
    out_.write(buf_.data(), static_cast<std::streamsize>(n));
    buf_.erase(0, n);
  }
  std::ofstream out_;
  std::string buf_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// A .tar.gz of raw tar pieces (tarEntry, tarPax ...), closed by two zero blocks.
inline void writeTarGz(const std::filesystem::path& p, const std::vector<std::string>& pieces) {
  GzWriter gz(p);
  for (auto& piece : pieces) gz.write(piece);
  gz.write(std::string(1024, '\0'));
  gz.close();
}

// ---- zip ----

// The Unix file-type bits that archives store, whatever the host's own are.
inline constexpr uint32_t kUnixFile = 0100000;
inline constexpr uint32_t kUnixDir = 0040000;
inline constexpr uint32_t kUnixLink = 0120000;
inline constexpr uint32_t kUnixFifo = 0010000;
inline constexpr uint32_t kUnixChar = 0020000;
inline constexpr uint32_t kUnixBlock = 0060000;
inline constexpr uint32_t kUnixSocket = 0140000;

struct ZipEntry {
  std::string name;
  std::string data;                   // stored as is (method 0)
  std::optional<uint64_t> declared;   // uncompressed size in the headers; default data's length
  uint32_t unixMode = 0;              // with type bits; 0: made on MS-DOS, no mode
  uint16_t method = 0;                // 8: data is a raw deflate stream (see deflatedRun)
  std::optional<uint32_t> crc;        // CRC-32 of the unpacked bytes; default that of data
};

// A raw deflate stream (fixed Huffman codes) that unpacks to n copies of the byte
// c: a few bytes per 258 of output, for packages far smaller than what they unpack
// to. c must be below 144 (an 8-bit literal code).
inline std::string deflatedRun(unsigned char c, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int held = 0;
  auto bits = [&](uint32_t v, int k) {  // least significant bit first
    acc |= v << held;
    held += k;
    for (; held >= 8; held -= 8, acc >>= 8) out.push_back(static_cast<char>(acc & 0xff));
  };
  auto code = [&](uint32_t v, int k) {  // Huffman codes go most significant bit first
    for (int i = k - 1; i >= 0; i--) bits((v >> i) & 1, 1);
  };
  bits(1, 1);  // last block
  bits(1, 2);  // fixed codes
  size_t left = n;
  if (left > 0) {
    code(0x30 + c, 8);
    left--;
  }
  for (; left >= 258; left -= 258) {
    code(0xc5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  for (; left > 0; left--) code(0x30 + c, 8);
  code(0, 7);  // end of block
  if (held > 0) out.push_back(static_cast<char>(acc & 0xff));
  return out;
}

// A ZIP archive with a central directory; zip64 records where sizes or counts need
// them.
inline std::string buildZip(const std::vector<ZipEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    uint64_t usize = e.declared.value_or(e.data.size());
    uint64_t csize = e.data.size();
    uint64_t offset = out.size();
    bool big = usize >= 0xffffffffu || csize >= 0xffffffffu;
    uint32_t crc = e.crc.value_or(crc32(e.data));
    std::string extra;
    if (big) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, usize);
      put64(extra, csize);
    }
    put32(out, 0x04034b50);
    put16(out, big ? 45 : 20);
    put16(out, 0x0800);  // names are UTF-8
    put16(out, e.method);  // 0 stored, 8 deflated
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, big ? 0xffffffffu : static_cast<uint32_t>(csize));
    put32(out, big ? 0xffffffffu : static_cast<uint32_t>(usize));
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += e.data;

    std::string cextra;
    bool bigOffset = offset >= 0xffffffffu;
    if (big || bigOffset) {
      put16(cextra, 0x0001);
      put16(cextra, (big ? 16 : 0) + (bigOffset ? 8 : 0));
      if (big) {
        put64(cextra, usize);
        put64(cextra, csize);
      }
      if (bigOffset) put64(cextra, offset);
    }
    put32(cd, 0x02014b50);
    put16(cd, e.unixMode ? (3u << 8) | 45 : 45);
    put16(cd, big ? 45 : 20);
    put16(cd, 0x0800);
    put16(cd, e.method);
    put16(cd, 0);
    put16(cd, 0x21);
    put32(cd, crc);
    put32(cd, big ? 0xffffffffu : static_cast<uint32_t>(csize));
    put32(cd, big ? 0xffffffffu : static_cast<uint32_t>(usize));
    put16(cd, static_cast<uint32_t>(e.name.size()));
    put16(cd, static_cast<uint32_t>(cextra.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    uint32_t dosAttr = !e.name.empty() && e.name.back() == '/' ? 0x10 : 0;
    put32(cd, (e.unixMode << 16) | dosAttr);
    put32(cd, bigOffset ? 0xffffffffu : static_cast<uint32_t>(offset));
    cd += e.name;
    cd += cextra;
  }
  uint64_t cdOffset = out.size();
  uint64_t count = entries.size();
  out += cd;
  bool zip64 = count >= 0xffff || cdOffset >= 0xffffffffu;
  if (zip64) {
    uint64_t eocd64 = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd.size());
    put64(out, cdOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, eocd64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xffff : static_cast<uint32_t>(count));
  put16(out, zip64 ? 0xffff : static_cast<uint32_t>(count));
  put32(out, static_cast<uint32_t>(cd.size()));
  put32(out, zip64 ? 0xffffffffu : static_cast<uint32_t>(cdOffset));
  put16(out, 0);
  return out;
}

inline void writeBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace testarchive
