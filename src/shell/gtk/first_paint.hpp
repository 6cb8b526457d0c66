#pragma once
// Developer builds only, for the start-up benchmark (bench/): with
// NURELO_DEV_REPORT_FIRST_PAINT=1 the page reports its first frame after load
// (two animation frames after the load event) and the shell prints
// "first-paint-ms N" on stderr, N in milliseconds since the process started.
#include <webkit2/webkit2.h>

namespace tandrel::shell::gtk {

#if NURELO_DEV_OVERRIDES
// Adds the probe script and its message handler, when the report is asked for.
void add_first_paint_probe(WebKitUserContentManager* manager);
#endif

}  // namespace tandrel::shell::gtk
