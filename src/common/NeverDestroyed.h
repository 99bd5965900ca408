#pragma once
// Holds one T constructed in place in the holder's own storage, and never destroys it: for
// process-wide objects that threads of ours may still use while the process runs its exit work,
// after the C++ runtime has begun destroying statics. The holder itself is trivially destructible,
// so nothing is registered to run at exit; the T's heap stays reachable through the holder, which
// a leak check at exit sees. Use it as a function-local static (thread-safe creation on first
// use). Safe from any thread as T is; the holder adds nothing.
#include <new>
#include <type_traits>
#include <utility>

namespace TransCommonV3 {

template <typename T> class NeverDestroyed {
public:
    template <typename... Args> explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }
    T* operator->() { return &get(); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

static_assert(std::is_trivially_destructible<NeverDestroyed<std::pair<int, int>>>::value,
              "the holder must register nothing to run at exit");

}  // namespace TransCommonV3
