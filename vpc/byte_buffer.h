// Bytes that grow at the end without being set first (a DMA transfer or a
// read fills them), and that a writer can drop from the front.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace vpc {

class ByteBuffer {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const uint8_t* data() const { return bytes_.get(); }
    uint8_t* data() { return bytes_.get(); }
    void clear() { size_ = 0; }
    void Reserve(size_t capacity) {
        if (capacity > capacity_) Grow(capacity);
    }
    // n more bytes at the end, for the caller to fill.
    uint8_t* Extend(size_t n) {
        if (size_ + n > capacity_) Grow(std::max(size_ + n, 2 * capacity_ + 4096));
        size_ += n;
        return bytes_.get() + size_ - n;
    }
    void Shrink(size_t n) { size_ -= n; }
    void Append(const uint8_t* p, size_t n) { memcpy(Extend(n), p, n); }
    // The first n bytes go; the rest moves to the front.
    void DropFront(size_t n) {
        memmove(bytes_.get(), bytes_.get() + n, size_ - n);
        size_ -= n;
    }

private:
    void Grow(size_t capacity) {
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
        if (size_) memcpy(bigger.get(), bytes_.get(), size_);
        bytes_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace vpc
