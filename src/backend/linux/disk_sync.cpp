// Linux has no F_FULLFSYNC; fsync is the full flush here.
#include "core/os/disk_sync.hpp"

#include <unistd.h>

#include <cerrno>

namespace tandrel::core::os {

bool sync_to_disk(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace tandrel::core::os
