// Reads big-endian fields from a bounded span: every read checks the bytes left first, and a read
// past the end answers false and consumes nothing. The one reader under the RTP and payload parsers.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - offset_; }
    size_t offset() const { return offset_; }
    const uint8_t* position() const { return data_ + offset_; }

    bool read8(uint8_t& value) {
        if (remaining() < 1) return false;
        value = data_[offset_++];
        return true;
    }
    bool read16(uint16_t& value) {
        if (remaining() < 2) return false;
        value = uint16_t(data_[offset_] << 8 | data_[offset_ + 1]);
        offset_ += 2;
        return true;
    }
    bool read24(uint32_t& value) {
        if (remaining() < 3) return false;
        value = uint32_t(data_[offset_]) << 16 | uint32_t(data_[offset_ + 1]) << 8 | data_[offset_ + 2];
        offset_ += 3;
        return true;
    }
    bool read32(uint32_t& value) {
        if (remaining() < 4) return false;
        value = uint32_t(data_[offset_]) << 24 | uint32_t(data_[offset_ + 1]) << 16 |
                uint32_t(data_[offset_ + 2]) << 8 | data_[offset_ + 3];
        offset_ += 4;
        return true;
    }
    bool skip(size_t count) {
        if (remaining() < count) return false;
        offset_ += count;
        return true;
    }
    // The next count bytes, in place, skipped here.
    bool take(size_t count, const uint8_t*& bytes) {
        if (remaining() < count) return false;
        bytes = position();
        offset_ += count;
        return true;
    }
    // The next count bytes as a reader of their own, skipped here.
    bool split(size_t count, ByteReader& part) {
        if (remaining() < count) return false;
        part = ByteReader(position(), count);
        offset_ += count;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};
