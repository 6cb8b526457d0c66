#pragma once
#include <webkit2/webkit2.h>

namespace tandrel::app {

// Puts the web view's processes into WebKit's bubblewrap sandbox, before any
// of them starts. Where bubblewrap cannot create its namespaces on this
// machine, the view runs unconfined and standard error says so once.
void confine_web_processes(WebKitWebContext* context);

}  // namespace tandrel::app
