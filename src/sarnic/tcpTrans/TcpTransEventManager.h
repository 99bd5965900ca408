#pragma once
// Carries session events out of the transport thread: to the registered engine listener, to a
// direct callback (mode 1), or into its own queue for a reader on another thread.
// Safe from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "common/ISingleton.h"
#include "common/Sync.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace TcpTransV1 {

class TcpTransEventManager : public TransCommonV3::ISingleton<TcpTransEventManager> {
public:
    using Callback = void (*)(void* context, const TransEvent& event);

    void setListener(TransCommonV3::CallBackBase* listener) { m_listener.store(listener); }
    TransCommonV3::CallBackBase* listener() const { return m_listener.load(); }
    void setCallback(Callback callback, void* context);
    int mode() const { return m_mode.load(); }

    void post(const TransEvent& event);
    // Reader side of the own queue: true with the oldest event, false after timeoutMs.
    bool waitEvent(TransEvent* out, uint32_t timeoutMs);
    void clear();

private:
    friend class TransCommonV3::ISingleton<TcpTransEventManager>;
    TcpTransEventManager() = default;

    std::atomic<int> m_mode{0};
    std::atomic<TransCommonV3::CallBackBase*> m_listener{nullptr};
    Callback m_callback = nullptr;
    void* m_context = nullptr;
    TransCommonV3::CriticalSection m_lock;
    std::deque<TransEvent> m_queue;
    size_t m_maxCount = 0;  // 0 = unlimited
    bool m_blocking = true;
    TransCommonV3::AutoResetEvent m_signal;
};

}  // namespace TcpTransV1
