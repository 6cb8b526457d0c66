#pragma once
#include <webkit2/webkit2.h>

#include <future>

namespace tandrel::shell::gtk {

// Starts finding out, off the calling thread, whether bubblewrap can create
// the namespaces WebKit's sandbox asks for on this machine (a trial run of
// bubblewrap, about 20 ms), so that start-up goes on meanwhile.
std::future<bool> check_sandbox();

// Puts the web view's processes into WebKit's bubblewrap sandbox, before any
// of them starts, once the check has answered. Where bubblewrap cannot start,
// the view runs unconfined and standard error says so once.
void confine_web_processes(WebKitWebContext* context, std::future<bool>& can_start);

}  // namespace tandrel::shell::gtk
