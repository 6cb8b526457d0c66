#pragma once
// The only in-memory state of the core: the session slot behind one lock.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/message.hpp"

namespace tandrel::core {

inline constexpr std::string_view kSessionUnavailable = "应用会话不可用。";
inline constexpr std::string_view kSignInFirst = "请先登录。";

class AppState {
public:
    // Each operation holds the lock for one step only.
    Result<void> store_token(std::string token);
    Result<void> clear_token();
    // Clears the slot only while it still holds `token`; true when it did. A
    // sign-in since `token` was copied keeps its own.
    Result<bool> clear_token_if(const std::string& token);
    // Fails with "请先登录。" when nobody is signed in.
    Result<std::string> copy_token() const;

    // Marks the lock broken for good, as a holder that fails mid-step does.
    void mark_broken() const { broken_.store(true); }

private:
    template <class Self, class F>
    static auto locked(Self& self, F&& step) -> Result<std::invoke_result_t<F>>;

    mutable std::mutex mutex_;
    mutable std::atomic<bool> broken_{false};
    std::optional<std::string> session_token_;
};

}  // namespace tandrel::core
