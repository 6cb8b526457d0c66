#pragma once
// The one way to own a C handle: Handle<T, release> holds a T* and calls
// release on it once, when the owner goes; never on null. For example
// Handle<DIR, closedir>.
#include <memory>

namespace tandrel::core {

template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* handle) const {
        Release(handle);
    }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, Releaser<Release>>;

}  // namespace tandrel::core
