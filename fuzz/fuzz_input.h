// What the fuzz targets read their input with: little-endian numbers of
// any width and strings, taken from the front (zeros once it has ended);
// and control messages as written to .cmd.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace orvik_fuzz {

class Input {
  public:
    Input(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool done() const { return pos_ >= n_; }
    uint64_t take(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i)
            v |= uint64_t(pos_ < n_ ? d_[pos_++] : 0) << (8 * i);
        return v;
    }
    // The next `len` bytes.
    std::string bytes(size_t len) {
        std::string s;
        while (len-- > 0)
            s.push_back(char(take(1)));
        return s;
    }
    // The bytes up to the next NUL (taken too) or the end.
    std::string cstring() {
        std::string s;
        while (pos_ < n_ && d_[pos_] != 0)
            s.push_back(char(d_[pos_++]));
        if (pos_ < n_)
            ++pos_; // the NUL
        return s;
    }

  private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

// A control message: its type word, then the payload.
inline std::string message(uint32_t type, const std::string &payload) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &type, 4);
    return s + payload;
}

} // namespace orvik_fuzz
