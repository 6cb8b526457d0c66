#pragma once
// The desktop's dark style: the settings portal's color-scheme, read at start
// and followed while the program runs, handed to GTK as its dark variant,
// which the menu bar, the dialogs and the web view's prefers-color-scheme
// all follow.

namespace tandrel::shell::gtk {

// Call once, after GTK is initialised, on the main thread.
void follow_desktop_style();

}  // namespace tandrel::shell::gtk
