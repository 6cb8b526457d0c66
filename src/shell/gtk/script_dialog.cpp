#include "shell/gtk/script_dialog.hpp"

#include <algorithm>

#include "shell/gtk/desktop_words.hpp"

namespace tandrel::shell::gtk {

namespace {

// The work area of the monitor that shows WINDOW (the first one before it
// is shown).
GdkRectangle dialog_work_area(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 1024, 768};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

void on_response(GtkDialog* widget, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(widget));
}

// However the dialog goes (answered, or with its window), the page gets
// its answer: a confirmation not answered is a Cancel.
void on_destroy(GtkWidget*, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
}

}  // namespace

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    auto* owner = static_cast<ScriptDialogOwner*>(data);
    if (!owner->window) return FALSE;  // no window of ours yet: WebKit's own

    GtkWidget* widget = gtk_dialog_new();
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, owner->title.c_str());
    gtk_window_set_transient_for(window, owner->window);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_resizable(window, FALSE);

    // The page's text as it stands (never markup), wrapped; a text taller
    // than the screen scrolls inside the dialog, which never outgrows it.
    GtkWidget* label = gtk_label_new(webkit_script_dialog_get_message(dialog));
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    const GdkRectangle area = dialog_work_area(owner->window);
    // Room for the buttons, the margins and a title bar.
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), std::max(120, area.height - 200));
    gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scroller), std::max(200, area.width - 80));
    gtk_container_add(GTK_CONTAINER(scroller), label);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(widget));
    gtk_widget_set_margin_start(scroller, 18);
    gtk_widget_set_margin_end(scroller, 18);
    gtk_widget_set_margin_top(scroller, 18);
    gtk_widget_set_margin_bottom(scroller, 12);
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

    // The reset behind the confirmation is destructive: Cancel is the
    // default, and Escape (or closing the dialog) means Cancel.
    GtkWidget* focus = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        focus = gtk_dialog_add_button(GTK_DIALOG(widget), word(Word::cancel, owner->title).c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(widget), word(Word::ok, owner->title).c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    } else {
        focus = gtk_dialog_add_button(GTK_DIALOG(widget), word(Word::ok, owner->title).c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    }
    webkit_script_dialog_ref(dialog);
    g_signal_connect(widget, "response", G_CALLBACK(on_response), dialog);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), dialog);
    gtk_widget_show_all(widget);
    gtk_widget_grab_focus(focus);
    return TRUE;
}

}  // namespace tandrel::shell::gtk
