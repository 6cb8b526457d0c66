#include "core/app_state.hpp"

#include <type_traits>

namespace tandrel::core {

template <class Self, class F>
auto AppState::locked(Self& self, F&& step) -> Result<std::invoke_result_t<F>> {
    std::lock_guard guard(self.mutex_);
    if (self.broken_.load()) return err(kSessionUnavailable);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            step();
            return {};
        } else {
            return step();
        }
    } catch (...) {
        // The step failed while holding the lock: the slot can no longer be
        // trusted, so nobody reads it again.
        self.mark_broken();
        return err(kSessionUnavailable);
    }
}

Result<void> AppState::store_token(std::string token) {
    return locked(*this, [&] { session_token_ = std::move(token); });
}

Result<void> AppState::clear_token() {
    return locked(*this, [&] { session_token_.reset(); });
}

Result<bool> AppState::clear_token_if(const std::string& token) {
    return locked(*this, [&] {
        if (session_token_ != token) return false;
        session_token_.reset();
        return true;
    });
}

Result<std::string> AppState::copy_token() const {
    auto copy = locked(*this, [&] { return session_token_; });
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) return err(kSignInFirst);
    return std::move(**copy);
}

}  // namespace tandrel::core
