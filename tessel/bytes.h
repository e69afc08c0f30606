// Byte order and bounds: little- and big-endian loads and stores of 8 to 64
// bits, and the one range check of offset + length against a limit.
//
// Two forms:
// - bounded: over a byte span, [[nodiscard]] bool; a load or store that would
//   reach past the span returns false and touches nothing;
// - raw: over a pointer the caller has already checked (fixed-size records).
//
// Device records, image headers and flash tables are little-endian; SCSI CDBs,
// sense data and SMP frames are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace bytes {

// offset + length <= limit, computed without overflow.
constexpr bool rangeFits(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

template <typename T>
concept Word = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t>;

// Raw forms: the caller guarantees sizeof(T) bytes at p.
template <Word T> constexpr T rawLoadLe(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}
template <Word T> constexpr T rawLoadBe(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((sizeof(T) > 1 ? (v << 8) : 0) | p[i]);
    return v;
}
template <Word T> constexpr void rawStoreLe(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <Word T> constexpr void rawStoreBe(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

inline uint16_t le16(const uint8_t* p) {
    return rawLoadLe<uint16_t>(p);
}
inline uint32_t le32(const uint8_t* p) {
    return rawLoadLe<uint32_t>(p);
}
inline uint64_t le64(const uint8_t* p) {
    return rawLoadLe<uint64_t>(p);
}
inline uint16_t be16(const uint8_t* p) {
    return rawLoadBe<uint16_t>(p);
}
inline uint32_t be32(const uint8_t* p) {
    return rawLoadBe<uint32_t>(p);
}
inline uint64_t be64(const uint8_t* p) {
    return rawLoadBe<uint64_t>(p);
}
inline void putLe16(uint8_t* p, uint16_t v) {
    rawStoreLe(p, v);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    rawStoreLe(p, v);
}
inline void putLe64(uint8_t* p, uint64_t v) {
    rawStoreLe(p, v);
}
inline void putBe16(uint8_t* p, uint16_t v) {
    rawStoreBe(p, v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
    rawStoreBe(p, v);
}
inline void putBe64(uint8_t* p, uint64_t v) {
    rawStoreBe(p, v);
}

// Bounded forms over a span: false (and *out untouched) when the value would
// reach past the end.
template <Word T> [[nodiscard]] bool loadLe(std::span<const uint8_t> s, size_t offset, T* out) {
    if (!rangeFits(offset, sizeof(T), s.size()))
        return false;
    *out = rawLoadLe<T>(s.data() + offset);
    return true;
}
template <Word T> [[nodiscard]] bool loadBe(std::span<const uint8_t> s, size_t offset, T* out) {
    if (!rangeFits(offset, sizeof(T), s.size()))
        return false;
    *out = rawLoadBe<T>(s.data() + offset);
    return true;
}
template <Word T> [[nodiscard]] bool storeLe(std::span<uint8_t> s, size_t offset, T v) {
    if (!rangeFits(offset, sizeof(T), s.size()))
        return false;
    rawStoreLe<T>(s.data() + offset, v);
    return true;
}
template <Word T> [[nodiscard]] bool storeBe(std::span<uint8_t> s, size_t offset, T v) {
    if (!rangeFits(offset, sizeof(T), s.size()))
        return false;
    rawStoreBe<T>(s.data() + offset, v);
    return true;
}

// A cursor that reads fields one after another and remembers the first
// failure, so a parser can read a record and check once at the end.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> s, size_t offset = 0) : s_(s), pos_(offset) {}
    template <Word T> T le() { return take<T>(false); }
    template <Word T> T be() { return take<T>(true); }
    void skip(size_t n) {
        if (ok_ && rangeFits(pos_, n, s_.size()))
            pos_ += n;
        else
            ok_ = false;
    }
    bool ok() const { return ok_; }
    size_t position() const { return pos_; }

  private:
    template <Word T> T take(bool big) {
        T v = 0;
        if (!ok_ || !(big ? loadBe(s_, pos_, &v) : loadLe(s_, pos_, &v))) {
            ok_ = false;
            return 0;
        }
        pos_ += sizeof(T);
        return v;
    }
    std::span<const uint8_t> s_;
    size_t pos_;
    bool ok_ = true;
};

} // namespace bytes
