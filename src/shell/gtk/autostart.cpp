/*
 * Turns starting at login on and off by creating or deleting one desktop entry in the user's
 * autostart folder. The file itself is the setting: nothing is cached, so autostart_on asks the
 * file system on each call. autostart_exec gives the command, autostart_entry puts a command into
 * an entry's text, and set_autostart stores the text it is given as it stands.
 */
#include "shell/gtk/autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tandrel::shell::gtk {

namespace {

std::string folder() {
    g_autofree char* dir = g_build_filename(g_get_user_config_dir(), "autostart", nullptr);
    return dir;
}

// A file name need not be valid UTF-8; this form is for messages, not for opening the file.
std::string shown(const std::string& path) {
    g_autofree char* name = g_filename_display_name(path.c_str());
    return name;
}

#if NURELO_DEV_OVERRIDES
// One argument of an Exec line: quoted where it holds anything but the
// plainest characters, then escaped as a desktop entry's string value is.
std::string exec_argument(std::string_view arg) {
    bool plain = !arg.empty();
    for (char c : arg)
        if (!g_ascii_isalnum(c) && std::string_view("/._-+").find(c) == std::string_view::npos) plain = false;
    std::string quoted;
    if (plain) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string value;
    // The second layer, over the quoting above: in /opt/a$b the $ first becomes \$ inside the
    // quotes, then the backslash is doubled, giving "/opt/a\\$b". A % is doubled because Exec
    // lines use it for field codes.
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}
#endif

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes, so the rest is offered again; a return of 0
        // counts as failure, which keeps the loop from spinning.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string autostart_path(std::string_view app_id) {
    g_autofree char* path = g_build_filename(folder().c_str(), (std::string(app_id) + ".desktop").c_str(), nullptr);
    return path;
}

bool autostart_on(std::string_view app_id) {
    struct stat info {};
    return ::stat(autostart_path(app_id).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string autostart_exec() {
#if NURELO_DEV_OVERRIDES
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exec_argument(self.string()) + " --background";
#endif
    return "nurelo --background";
}

std::string autostart_entry(std::string_view installed_entry, std::string_view exec) {
    std::string out;
    std::size_t pos = 0;
    while (pos < installed_entry.size()) {
        std::size_t end = installed_entry.find('\n', pos);
        if (end == std::string_view::npos) end = installed_entry.size();
        const std::string_view line = installed_entry.substr(pos, end - pos);
        out += line.starts_with("Exec=") ? "Exec=" + std::string(exec) : std::string(line);
        // The last line gets a newline only if it had one.
        if (end < installed_entry.size()) out += '\n';
        pos = end + 1;
    }
    return out;
}

core::Result<void> set_autostart(std::string_view app_id, bool on, std::string_view entry) {
    const std::string path = autostart_path(app_id);
    if (!on) {
        // An entry that is already gone counts as removed.
        if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
            return core::err("无法取消登录时启动：无法删除 " + shown(path) + "。");
        return {};
    }
    const std::string dir = folder();
    const auto cannot_write = [&] { return core::err("无法设置登录时启动：无法写入 " + shown(dir) + "。"); };
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return cannot_write();
    // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the link's target is not
    // truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return cannot_write();
    const bool written = write_all(fd, entry) && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when the write
    // failed.
    if (::close(fd) != 0 || !written) {
        g_unlink(path.c_str());  // half an entry is no entry
        return cannot_write();
    }
    return {};
}

}  // namespace tandrel::shell::gtk
