// An address in a traced 32-bit process. Never dereferenced here: it only
// travels to the calls that reach the other address space, so a tracee
// address cannot be mistaken for one of ours.
#pragma once

#include <cstdint>

namespace host {

template <typename T> class remote_ptr {
  public:
    constexpr remote_ptr() = default;
    constexpr explicit remote_ptr(uint32_t addr) : addr_(addr) {}
    template <typename U>
    constexpr explicit remote_ptr(remote_ptr<U> other) : addr_(other.addr()) {}

    constexpr uint32_t addr() const { return addr_; }
    constexpr bool null() const { return addr_ == 0; }
    // Pointer arithmetic in elements of T, as for a local pointer.
    constexpr remote_ptr operator+(int32_t n) const {
        return remote_ptr(uint32_t(addr_ + uint32_t(n) * uint32_t(elem())));
    }
    constexpr remote_ptr operator-(int32_t n) const { return *this + -n; }
    constexpr bool operator==(const remote_ptr &o) const = default;
    constexpr auto operator<=>(const remote_ptr &o) const = default;
    static constexpr size_t elem() {
        if constexpr (requires { sizeof(T); })
            return sizeof(T);
        else
            return 1;
    }

  private:
    uint32_t addr_ = 0;
};

// Untyped bytes of the tracee (code, stacks).
using remote_code = remote_ptr<uint8_t>;

} // namespace host
