#pragma once
// Opening the located client: its desktop entry launched through GIO,
// detached in a session of its own. The opener fails when GIO cannot start
// the program or the program exits unsuccessfully within its first second;
// it is not run when no process can be created. The launched program is
// reaped, so it never lingers as our zombie.
#include "backend/linux/desktop_entry.hpp"

namespace tandrel::backend::linux_ {

core::os::OpenOutcome launch(const LinuxInstalledApp& client);

}  // namespace tandrel::backend::linux_
