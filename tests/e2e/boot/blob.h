// Test images and ZLBC blobs for the boot stage. The deflate stream comes from
// Python's zlib (raw deflate, wbits -15), a compressor we did not write, so the
// boot stage's inflater is checked against an independent implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace bootblob {

// Raw deflate of data by /usr/bin/python3's zlib.
inline std::string deflateRaw(const std::string& data) {
    veldtest::RunOptions opts;
    opts.stdinText = data;
    auto r = veldtest::run("/usr/bin/python3",
                           {"-c", "import sys, zlib\n"
                                  "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                                  "d = sys.stdin.buffer.read()\n"
                                  "sys.stdout.buffer.write(c.compress(d) + c.flush())\n"},
                           opts);
    if (r.status != 0) {
        throw std::runtime_error("python3 zlib failed: " + r.err);
    }
    return r.out;
}

// A compressible but non-trivial image: 256-byte records of 8 varying bytes and a
// 248-byte pattern that changes with the record number.
inline std::string makeImage(uint32_t size) {
    std::string img(size, '\0');
    for (uint32_t i = 0; i < size; i++) {
        uint32_t rec = i / 256, pos = i % 256;
        uint8_t v;
        if (pos < 4) {
            v = static_cast<uint8_t>((rec * 2654435761u) >> (8 * pos));
        } else if (pos < 8) {
            v = static_cast<uint8_t>((rec * 40503u * 7919u) >> (8 * (pos - 4)));
        } else {
            v = static_cast<uint8_t>(pos + (rec >> 10));
        }
        img[i] = static_cast<char>(v);
    }
    return img;
}

inline void put32(std::string& s, size_t off, uint32_t v) {
    for (int b = 0; b < 4; b++) {
        s[off + b] = static_cast<char>(v >> (8 * b));
    }
}

struct BlobSpec {
    uint32_t descOffset = 0;            // position of the descriptor in the blob
    std::optional<uint32_t> compSize;   // default: header + stream
    std::optional<uint32_t> decompSize; // default: image size
    std::optional<uint32_t> elfOff;     // default: descOffset
    std::optional<uint32_t> headerSize; // size in the 8-byte stream header (default: image size)
    uint32_t tail = 0;                  // bytes after the compressed data
};

// Descriptor (16 bytes) + stream header (8 bytes) + deflate stream, at descOffset.
inline std::string makeBlobFromStream(const std::string& stream, uint32_t imageSize,
                                      const BlobSpec& spec = {}) {
    std::string blob(spec.descOffset + 16 + 8 + stream.size() + spec.tail, '\0');
    size_t d = spec.descOffset;
    put32(blob, d, 0x5A4C4243);
    put32(blob, d + 4, spec.compSize.value_or(static_cast<uint32_t>(8 + stream.size())));
    put32(blob, d + 8, spec.decompSize.value_or(imageSize));
    put32(blob, d + 12, spec.elfOff.value_or(spec.descOffset));
    put32(blob, d + 16, 0x5A4C4243);
    put32(blob, d + 20, spec.headerSize.value_or(imageSize));
    blob.replace(d + 24, stream.size(), stream);
    return blob;
}

inline std::string makeBlob(const std::string& image, const BlobSpec& spec = {}) {
    return makeBlobFromStream(deflateRaw(image), static_cast<uint32_t>(image.size()), spec);
}

inline std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace bootblob
