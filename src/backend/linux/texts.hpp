#pragma once
// The Linux words of the messages that name the system or its facilities:
// the Secret Service keychain's (Keychain::texts) and the desktop's
// (Workspace::wording).
#include "core/os/keychain.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::backend::linux_ {

inline constexpr core::os::KeychainTexts kSecretServiceTexts{
    "无法读取系统密钥环（{}），请解锁密钥环并允许访问。",
    "无法保存到系统密钥环（{}），请解锁密钥环并允许访问。",
    "无法清除系统密钥环凭据（{}）。",
    "没有正在运行的系统密钥环服务（{}），请安装并启动 GNOME Keyring、KWallet 或 KeePassXC。",
    "无法保存到系统密钥环（{}），密钥环还没有默认集合，请在 Nurelo 窗口中登录一次以创建它。",
};

inline constexpr core::os::Wording kLinuxWording{
    "未找到 Codex / ChatGPT 工作客户端，请先安装 Linux 版 Codex 客户端并打开一次。",
    "无法读取 Linux 客户端安装位置。",
    "无法启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。",
    "系统未能启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。",
};

}  // namespace tandrel::backend::linux_
