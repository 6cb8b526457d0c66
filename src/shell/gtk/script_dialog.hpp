#pragma once
// The page's confirm() and alert() as a modal dialog of the window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tandrel::shell::gtk {

struct ScriptDialogOwner {
    GtkWindow* window;
    std::string title;  // the product name
};

// For WebKitWebView's "script-dialog": answers confirm() and alert(), and
// leaves every other kind to WebKit's own dialog.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer owner);

}  // namespace tandrel::shell::gtk
