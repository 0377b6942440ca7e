// Appending texts to the blocks of an ArmTexts store.
#include "features/arm_texts.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

constexpr std::size_t smallest_block = 64;
constexpr std::size_t first_block_at_most = 1024;
// Blocks grow by doubling up to this size; the unused end of the last block
// is then at most this much, whatever the document.
constexpr std::size_t largest_block = 64 * 1024;

std::size_t length_bytes(std::size_t size) {
    std::size_t bytes = 1;
    while (size >= 0x80) {
        size >>= 7;
        ++bytes;
    }
    return bytes;
}

}  // namespace

ArmText ArmTexts::write(unsigned char* at, std::string_view text) {
    unsigned char* p = at;
    std::size_t size = text.size();
    while (size >= 0x80) {
        *p++ = static_cast<unsigned char>(0x80 | (size & 0x7F));
        size >>= 7;
    }
    *p++ = static_cast<unsigned char>(size);
    std::memcpy(p, text.data(), text.size());
    return ArmText(at);
}

std::size_t ArmTexts::first_block(std::size_t expected_bytes) {
    return std::clamp(expected_bytes, smallest_block, first_block_at_most);
}

ArmText ArmTexts::add(std::string_view text) {
    if (text.empty()) return ArmText();
    const std::size_t need = length_bytes(text.size()) + text.size();
    if (need > free_size_) {
        // A text longer than a block gets a block of its own, exactly sized,
        // and the block being filled stays open for the next texts.
        const bool own_block = need > next_block_;
        const std::size_t size = own_block ? need : next_block_;
        blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
        unsigned char* const block = blocks_.back().get();
        if (own_block) return write(block, text);
        free_ = block;
        free_size_ = size;
        next_block_ = std::min(next_block_ * 2, largest_block);
    }
    const ArmText handle = write(free_, text);
    free_ += need;
    free_size_ -= need;
    return handle;
}

}  // namespace velmora
