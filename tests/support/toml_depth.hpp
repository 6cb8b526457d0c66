#pragma once
// How deep toml++ actually nested a parsed document: the deepest value, each
// table and array one level. The nesting scanner must never count less.
#include <algorithm>
#include <cstddef>
#include <toml++/toml.h>

namespace tandrel::test {

inline std::size_t built_depth(const toml::node& node) {
    std::size_t deepest = 0;
    if (const auto* t = node.as_table())
        for (const auto& [k, v] : *t) deepest = std::max(deepest, 1 + built_depth(v));
    if (const auto* a = node.as_array())
        for (const auto& v : *a) deepest = std::max(deepest, 1 + built_depth(v));
    return deepest;
}

}  // namespace tandrel::test
