#pragma once
// What the keychain-record tests compare against: one message for every
// outcome, so a table row names the answer it expects.
#include "core/message.hpp"

namespace tandrel::test {

inline constexpr const char* kCorrupt = "保存的本机凭据已损坏，请重新登录。";

template <class T>
core::Message error_of(const core::Result<T>& r) {
    return r ? core::Message("<success>") : r.error();
}

}  // namespace tandrel::test
