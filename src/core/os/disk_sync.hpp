#pragma once
// Flushing a written file to stable storage, which each operating system does
// its own way: the backend the build chose defines it.

namespace tandrel::core::os {

// Flushes the data written through the open descriptor `fd` to stable
// storage, resuming after signals; false when that fails.
bool sync_to_disk(int fd);

}  // namespace tandrel::core::os

namespace tandrel::core {
// The name the file writer calls it by.
using os::sync_to_disk;
}  // namespace tandrel::core
