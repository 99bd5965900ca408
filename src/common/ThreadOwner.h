#pragma once
// The owner check of thread-owned objects: records the thread that owns an object and is the
// first line of each of its owned operations. Always on, in every build. A call from another
// thread logs the operation and both thread ids at error level; the static core that tests and
// tools link is built with NIMBRA_ABORT_ON_WRONG_THREAD and then aborts, so that a test that
// strays fails at the stray call instead of racing on somewhere later. The shared library never
// aborts: a host's process is not ended for a broken thread contract that the log line names.
#include <atomic>
#include <cstdint>

namespace TransCommonV3 {

class ThreadOwner {
public:
    // Starts without an owner.
    ThreadOwner() = default;
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    // Makes the calling thread the owner.
    void bindToCurrentThread();
    // Leaves the object without an owner: every thread passes until the next bind (an event
    // loop is set up before its thread runs and taken down after it has ended).
    void release();
    // Safe from any thread. The owner's id, 0 without one.
    uint64_t ownerId() const { return m_owner.load(std::memory_order_acquire); }
    // Safe from any thread. True on the owner, or on any thread while there is none.
    bool isOwnerThread() const;
    // Safe from any thread. On a thread other than the owner: logs `operation` with both ids
    // and aborts or goes on as the build decides.
    void check(const char* operation) const {
        if (!isOwnerThread()) _wrongThread(operation);
    }

private:
    void _wrongThread(const char* operation) const;

    std::atomic<uint64_t> m_owner{0};
};

// Whether a wrong-thread call aborts; starts as the build decides. Safe from any thread.
bool wrongThreadAborts();
// For the tests of the check itself. Safe from any thread.
void setWrongThreadAborts(bool on);

}  // namespace TransCommonV3

// A macro only to capture the caller's qualified name.
#define NIMBRA_CHECK_OWNER(owner) (owner).check(__PRETTY_FUNCTION__)
