#pragma once
// A running SDK thread for one test: a dispatcher named "SVC", made the current one while the
// object lives, stopped and joined when it goes.
#include <functional>

#include "nimbra/internal/core/PortableDispatcher.h"

namespace nimbra {
namespace test {

class SdkThread {
public:
    SdkThread() {
        m_dispatcher.start();
        Dispatcher::setCurrent(&m_dispatcher);
    }
    ~SdkThread() {
        m_dispatcher.stop();
        Dispatcher::setCurrent(nullptr);
    }
    SdkThread(const SdkThread&) = delete;
    SdkThread& operator=(const SdkThread&) = delete;

    // Runs `job` on the SDK thread and waits for it.
    void run(std::function<void()> job) { m_dispatcher.sync(Action{"test", std::move(job)}); }
    PortableDispatcher& dispatcher() { return m_dispatcher; }

private:
    PortableDispatcher m_dispatcher{"SVC"};
};

}  // namespace test
}  // namespace nimbra
