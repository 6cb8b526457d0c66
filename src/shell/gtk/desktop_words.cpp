/*
 * Picks a menu or button text by its Word and puts the product name into it. word asks GLib for
 * the language list on each call; outside Chinese it takes the table's English, under Chinese it
 * prefers GTK's translation with the mnemonic removed and falls back to the table's Chinese. The
 * table is indexed by the numeric value of Word, so the two must change together.
 */
#include "shell/gtk/desktop_words.hpp"

#include <glib.h>

#include <cstring>

namespace tandrel::shell::gtk {

namespace {

struct WordEntry {
    const char* english;
    const char* gtk_context;  // GTK's message context, or none
    const char* gtk_msgid;    // GTK's message, or none: only ours
    const char* chinese;
};

// In the order of Word.
constexpr WordEntry kWords[] = {
    {"About %s", nullptr, "About %s", "关于 %s"},
    {"Hide %s", nullptr, "Hide %s", "隐藏 %s"},
    {"Quit %s", nullptr, "Quit %s", "退出 %s"},
    {"File", nullptr, nullptr, "文件"},
    {"Close Window", nullptr, nullptr, "关闭窗口"},
    {"Edit", nullptr, nullptr, "编辑"},
    {"Undo", "Stock label", "_Undo", "撤销"},
    {"Redo", "Stock label", "_Redo", "重做"},
    {"Cut", nullptr, "Cut", "剪切"},
    {"Copy", nullptr, "Copy", "复制"},
    {"Paste", nullptr, "Paste", "粘贴"},
    {"Select All", nullptr, "Select all", "全选"},
    {"View", nullptr, nullptr, "显示"},
    {"Enter Full Screen", nullptr, nullptr, "进入全屏幕"},
    {"Window", nullptr, nullptr, "窗口"},
    {"Minimize", nullptr, "Minimize", "最小化"},
    {"Zoom", nullptr, nullptr, "缩放"},
    {"Cancel", nullptr, "_Cancel", "取消"},
    {"OK", nullptr, "_OK", "确定"},
};
// Checks the count alone: two rows in the wrong order still compile and give the wrong words.
static_assert(std::size(kWords) == static_cast<size_t>(Word::ok) + 1);

// GTK's translation in the current locale, or none (the message itself
// comes back where GTK has none, or the locale is not installed).
const char* gtk_translation(const WordEntry& e) {
    if (!e.gtk_msgid) return nullptr;
    const char* t = e.gtk_context ? g_dpgettext2("gtk30", e.gtk_context, e.gtk_msgid) : g_dgettext("gtk30", e.gtk_msgid);
    return t && std::strcmp(t, e.gtk_msgid) != 0 ? t : nullptr;
}

std::string fill_product(std::string_view pattern, std::string_view product) {
    std::string s(pattern);
    if (auto at = s.find("%s"); at != std::string::npos) s.replace(at, 2, product);
    return s;
}

}  // namespace

bool chinese_first(const std::vector<std::string>& languages) {
    for (const std::string& l : languages) {
        if (l.empty()) continue;
        if (l == "C" || l == "POSIX" || l.starts_with("C.")) return false;
        // The third character is checked so that zh and zh_CN pass but a longer code such as zho
        // does not; at size 2 it is not read.
        return l.starts_with("zh") && (l.size() == 2 || l[2] == '_' || l[2] == '.' || l[2] == '@');
    }
    return false;
}

bool desktop_wants_chinese() {
    std::vector<std::string> languages;
    for (const char* const* l = g_get_language_names(); *l; ++l) languages.emplace_back(*l);
    return chinese_first(languages);
}

std::string without_mnemonic(std::string_view label) {
    std::string s(label);
    // The Chinese form puts the key in brackets after the word: "取消(_C)".
    if (s.size() >= 4 && s.back() == ')') {
        auto open = s.rfind("(_");
        // Four bytes go: the opening bracket, the underscore, a one-byte key and the closing
        // bracket.
        if (open != std::string::npos && open + 4 == s.size()) s.erase(open);
    }
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A single underscore before another character is dropped; one at the very end is kept.
        if (s[i] == '_' && i + 1 < s.size() && s[i + 1] != '_') continue;
        out += s[i];
        if (s[i] == '_') ++i;  // "__" is one underscore
    }
    return out;
}

std::string word(Word w, std::string_view product) {
    const WordEntry& e = kWords[static_cast<size_t>(w)];
    if (!desktop_wants_chinese()) return fill_product(e.english, product);
    const char* gtk = gtk_translation(e);
    // The product goes in after the mnemonic is removed, so an underscore in its name survives.
    return fill_product(gtk ? without_mnemonic(gtk) : std::string(e.chinese), product);
}

}  // namespace tandrel::shell::gtk
