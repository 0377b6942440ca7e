// ArmTexts: the one copy of every arm's texts, and ArmText, the handle an
// arm holds to one of them.
//
// The texts are written once, as they are read, into blocks that never move,
// each text as its length (7 bits a byte, low bits first) followed by its
// bytes. A handle is a single pointer, so an arm identity costs four words
// whatever its texts; the empty text needs no storage. Handles stay valid
// while the store that made them lives, moves included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora {

class ArmText {
public:
    ArmText() = default;  // the empty text

    std::string_view view() const noexcept {
        std::size_t size = 0;
        const unsigned char* p = at_;
        for (unsigned shift = 0;; shift += 7) {
            const unsigned char byte = *p++;
            size |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if (byte < 0x80) break;
        }
        return {reinterpret_cast<const char*>(p), size};
    }
    operator std::string_view() const noexcept { return view(); }

    friend bool operator==(ArmText a, ArmText b) noexcept { return a.view() == b.view(); }
    friend bool operator==(ArmText a, std::string_view b) noexcept { return a.view() == b; }

private:
    friend class ArmTexts;
    explicit ArmText(const unsigned char* at) : at_(at) {}

    static constexpr unsigned char empty_[1] = {0};
    const unsigned char* at_ = empty_;
};

class ArmTexts {
public:
    ArmTexts() = default;
    // `expected_bytes` (what is left of the document, which the texts cannot
    // exceed) caps the first block, so a small document gets a small one.
    explicit ArmTexts(std::size_t expected_bytes) : next_block_(first_block(expected_bytes)) {}
    ArmTexts(ArmTexts&&) noexcept = default;
    ArmTexts& operator=(ArmTexts&&) noexcept = default;

    // A copy of `text`, held until the store is destroyed.
    ArmText add(std::string_view text);

private:
    static std::size_t first_block(std::size_t expected_bytes);
    static ArmText write(unsigned char* at, std::string_view text);

    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    unsigned char* free_ = nullptr;  // the unused rest of the last block
    std::size_t free_size_ = 0;
    std::size_t next_block_ = 1024;
};

}  // namespace velmora
