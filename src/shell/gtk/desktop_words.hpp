#pragma once
// The shell's own words (menus, dialog buttons) in the desktop's language:
// Chinese when the desktop asks for it, English otherwise. The page keeps
// its own fixed texts.
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::shell::gtk {

enum class Word {
    about, hide, quit,  // "... Nurelo"
    file, close_window,
    edit, undo, redo, cut, copy, paste, select_all,
    view, full_screen,
    window, minimize, zoom,
    cancel, ok,
};

// Whether the first language the desktop names (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, in GLib's order) is a Chinese one.
bool chinese_first(const std::vector<std::string>& languages);
bool desktop_wants_chinese();

// A label without its mnemonic: "取消(_C)" -> "取消", "_Cancel" -> "Cancel".
std::string without_mnemonic(std::string_view label);

// The word for the desktop's language; under Chinese GTK's own translation
// where it has one, else ours. PRODUCT fills the application menu's items.
std::string word(Word w, std::string_view product);

}  // namespace tandrel::shell::gtk
