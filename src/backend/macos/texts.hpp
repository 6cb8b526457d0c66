#pragma once
// The macOS words of the messages that name the system or its facilities,
// for the macOS backend to answer (Keychain::texts, Workspace::wording). The
// test fakes answer them too, so the suites that pin these texts run on any
// system.
#include "core/os/keychain.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::backend::macos {

inline constexpr core::os::KeychainTexts kKeychainTexts{
    "无法读取 macOS 钥匙串（{}），请解锁钥匙串并允许访问。",
    "无法保存到 macOS 钥匙串（{}），请解锁钥匙串并允许访问。",
    "无法清除 macOS 钥匙串凭据（{}）。",
    {},
    {},
};

inline constexpr core::os::Wording kWording{
    "未找到 Codex / ChatGPT 工作客户端，请先安装 macOS 版 Codex 客户端并打开一次。",
    "无法读取 macOS 客户端安装位置。",
    "无法启动客户端，请从「应用程序」手动打开 ChatGPT / Codex。",
    "macOS 未能启动客户端，请从「应用程序」手动打开 ChatGPT / Codex。",
};

}  // namespace tandrel::backend::macos
