#pragma once
// Replacing another application's files: an atomic replacement through an
// exclusive temporary file beside the target, and a snapshot/restore pair so
// that several files can be changed as one unit. Every call blocks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/message.hpp"

namespace tandrel::files {

inline constexpr std::string_view kCreateTempFailed = "无法创建临时配置文件，请检查文件访问权限。";
inline constexpr std::string_view kReplaceFailed = "无法替换配置文件，请检查文件访问权限后重试。";
inline constexpr std::string_view kReadFailed = "无法读取现有 Codex 配置。";
inline constexpr std::string_view kCleanupFailed = "无法清理未完成的 Codex 配置。";

// What a file held before a change: its bytes, or nothing when it was absent.
using Snapshot = std::optional<std::string>;

// The temporary name for `target`: the extension of the file name replaced by
// `extension` (a name without one gets it appended).
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view extension);

// Replaces `path` with exactly `bytes`. The parent directory must exist. The
// temporary file is created exclusively, so a second writer of the same target
// fails instead of mixing its bytes in; a leftover temporary file is never
// removed here.
Result<void> write(const std::filesystem::path& path, std::string_view bytes, std::string_view temporary_extension);

Result<Snapshot> snapshot(const std::filesystem::path& path);

// Puts a snapshot back: rewrites the bytes through a temporary name of its
// own, or deletes whatever is at `path` when the file was absent.
Result<void> restore(const std::filesystem::path& path, const Snapshot& before);

}  // namespace tandrel::files
