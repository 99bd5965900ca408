#pragma once
// A worker thread that runs one replaceable name-resolution action per setAction, so that a slow
// resolver never blocks the discovery loop. The discovery thread sets the action, looks at
// isDone and takes the result; the worker stores it. stop() waits a bounded time: a run stuck in
// the system resolver is left to end by itself (it touches only state it shares ownership of,
// releases its own thread handle when it ends, and the library is pinned so that its code stays
// loaded for it whatever the host unloads), and a start() while it is still inside revives it
// instead of starting a second one.
// All operations are safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbra {

class DNSThread {
public:
    struct Result {
        std::vector<std::string> v4;
        std::vector<std::string> v6;
    };
    using Action = std::function<Result()>;
    // How long stop() waits for the worker to leave its loop.
    static constexpr uint32_t kStopWaitMs = 500;

    explicit DNSThread(const std::string& name);
    ~DNSThread();
    DNSThread(const DNSThread&) = delete;
    DNSThread& operator=(const DNSThread&) = delete;

    // False when the thread cannot be created.
    bool start();
    // Drops the action and ends the loop; joins when the worker leaves within kStopWaitMs, else
    // leaves it running with the library pinned.
    void stop();
    // The worker runs `action` once; isDone reads false until that run has stored its result.
    void setAction(Action action);
    // Drops the action and any result not taken; isDone then reads true.
    void clearAction();
    bool isDone() const;
    // Moves the stored result out; false when there is none.
    bool takeResult(Result* out);
    bool running() const;
    // True while a worker exists that has not left its loop (perhaps stuck in a resolver).
    bool workerAlive() const;
    const std::string& name() const { return m_name; }

    struct State;

private:
    std::string m_name;
    std::shared_ptr<State> m_state;
};

}  // namespace nimbra
