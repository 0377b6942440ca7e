// The keys of the column numberings. A model configuration is keyed by its
// two texts kept apart, so no pair of texts can pose as another pair (as a
// joined text could: "a\0b" + "c" against "a" + "b\0c"). Both maps compare
// bytes exactly and accept views for lookup, so a lookup copies no text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

struct ModelKeyView {
    std::string_view model_name;
    std::string_view model_provider;
};

struct ModelKey {
    std::string model_name;
    std::string model_provider;

    operator ModelKeyView() const noexcept { return {model_name, model_provider}; }
};

struct ModelKeyHash {
    using is_transparent = void;
    std::size_t operator()(ModelKeyView key) const noexcept {
        const std::size_t a = std::hash<std::string_view>{}(key.model_name);
        const std::size_t b = std::hash<std::string_view>{}(key.model_provider);
        return a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
    }
};

struct ModelKeyEqual {
    using is_transparent = void;
    bool operator()(ModelKeyView x, ModelKeyView y) const noexcept {
        return x.model_name == y.model_name && x.model_provider == y.model_provider;
    }
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

}  // namespace velmora
