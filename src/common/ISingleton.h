#pragma once
// A lazily created process-wide instance: the first getInstance() creates it under one
// process-wide critical section, testing again inside the lock; later calls take no lock.
// The instance is never destroyed, so it stays usable by threads that outlive static teardown.
#include <atomic>

#include "common/Sync.h"

namespace TransCommonV3 {

// The one lock all singletons are created under. Never destroyed.
CriticalSection& singletonLock();

template <typename T> class ISingleton {
public:
    static T* getInstance() {
        T* p = s_instance.load(std::memory_order_acquire);
        if (p != nullptr) return p;
        ScopedLock lock(singletonLock());
        p = s_instance.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new T();
            s_instance.store(p, std::memory_order_release);
        }
        return p;
    }

protected:
    ISingleton() = default;
    ~ISingleton() = default;

private:
    static std::atomic<T*> s_instance;
};

template <typename T> std::atomic<T*> ISingleton<T>::s_instance{nullptr};

}  // namespace TransCommonV3
