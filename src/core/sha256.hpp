#pragma once
// SHA-256 (FIPS 180-4), for telling file contents apart by a digest; no
// library of its own, so that every backend has it alike.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The digest in lower-case hex, 64 characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace tandrel::core
