#include "nimbra/internal/discovery/DNSThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/platform/Platform.h"
#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {

struct DNSThread::State {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
    bool exited = true;
    bool leftBehind = false;  // a stop gave up waiting for it: it releases its own handle
    platform::ThreadHandle thread = nullptr;
    Action action;
    uint64_t generation = 0;  // of the action set last
    uint64_t ran = 0;         // the generation the worker took last
    bool done = true;
    bool hasResult = false;
    Result result;

    // The first setAction makes generation 1 while ran is 0, so the action is due; the worker then
    // sets ran to 1, which keeps the same action from running twice.
    bool due() const { return action && !done && ran != generation; }
};

namespace {
constexpr const char* kTag = "SVC-LBS";

void workerBody(void* arg) {
    // The worker co-owns its state: it may outlive the DNSThread when a resolution hangs.
    std::unique_ptr<std::shared_ptr<DNSThread::State>> holder(static_cast<std::shared_ptr<DNSThread::State>*>(arg));
    DNSThread::State& st = **holder;
    log::Record(kTag, "DNSThread::threadExecute").msg("DNSThread::threadExecute begin ").msg(st.name).debug();
    std::unique_lock<std::mutex> lock(st.mutex);
    while (st.running) {
        if (!st.due()) {
            // Nothing is timed here: setAction and stop() wake it.
            st.cv.wait(lock, [&] { return !st.running || st.due(); });
            continue;
        }
        DNSThread::Action action = st.action;
        const uint64_t generation = st.generation;
        st.ran = generation;
        lock.unlock();
        DNSThread::Result result;
        try {
            result = action();
        } catch (...) {
            result = DNSThread::Result();
        }
        lock.lock();
        if (!st.running || generation != st.generation || st.done) {
            // Log lines reach host sinks: never with the lock held.
            lock.unlock();
            log::Record(kTag, "getLbsServerIpByDNS").msg("callback").msg(", canceled: ").msg(1).info();
            lock.lock();
            continue;
        }
        st.result = std::move(result);
        st.hasResult = true;
        st.done = true;
    }
    st.exited = true;
    if (st.leftBehind && st.thread != nullptr) {
        // Nobody waits to join a worker that a stop left behind: it releases itself.
        platform::detachThread(st.thread);
        st.thread = nullptr;
        st.leftBehind = false;
    }
    st.cv.notify_all();
    lock.unlock();
    log::Record(kTag, "DNSThread::threadExecute").msg("DNSThread::threadExecute exit ").msg(st.name).debug();
}
}  // namespace

DNSThread::DNSThread(const std::string& name) : m_name(name), m_state(std::make_shared<State>()) {
    m_state->name = name;
}

DNSThread::~DNSThread() {
    stop();
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (m_state->thread != nullptr) {
        // Still inside the resolver: it ends by itself once the resolver returns, with the
        // library kept loaded for it by stop().
        platform::detachThread(m_state->thread);
        m_state->thread = nullptr;
    }
}

bool DNSThread::start() {
    log::Record(kTag, "DNSThread::start").msg("DNSThread::start ").msg(m_name).debug();
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->thread != nullptr && !m_state->exited) {
        // A worker that has not left its loop (a stop left it inside the resolver) goes on.
        m_state->running = true;
        m_state->leftBehind = false;
        return true;
    }
    if (m_state->thread != nullptr) {
        platform::ThreadHandle old = m_state->thread;
        m_state->thread = nullptr;
        lock.unlock();
        platform::joinThread(old);  // it has left its loop: bounded
        lock.lock();
    }
    m_state->running = true;
    m_state->exited = false;
    auto* arg = new std::shared_ptr<State>(m_state);
    m_state->thread = platform::startThread(&workerBody, arg);
    if (m_state->thread == nullptr) {
        delete arg;
        m_state->running = false;
        m_state->exited = true;
        log::Record(kTag, "DNSThread::start").msg("create thread failed ").msg(m_name).error();
        return false;
    }
    return true;
}

void DNSThread::stop() {
    log::Record(kTag, "DNSThread::stop").msg("DNSThread::stop ").msg(m_name).debug();
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->thread == nullptr) return;
    m_state->running = false;
    m_state->action = nullptr;
    m_state->done = true;
    m_state->hasResult = false;
    m_state->cv.notify_all();
    m_state->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return m_state->exited; });
    if (!m_state->exited) {
        m_state->leftBehind = true;
        lock.unlock();
        // The worker runs this library's code again once the resolver returns, perhaps after
        // the host's last deinit and an unload: keep the library loaded for it.
        const bool pinned = platform::pinThisModule();
        log::Record(kTag, "DNSThread::stop")
            .msg("resolution still running, left to end by itself ")
            .msg(m_name)
            .msg(", pinned: ")
            .msg(pinned ? "1" : "0")
            .warning();
        return;
    }
    platform::ThreadHandle t = m_state->thread;
    m_state->thread = nullptr;
    lock.unlock();
    platform::joinThread(t);
}

void DNSThread::setAction(Action action) {
    log::Record(kTag, "DNSThread::setAction").msg("DNSThread::setAction ").msg(m_name).debug();
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->action = std::move(action);
    // The new number makes the action due and also disowns a run still in progress.
    ++m_state->generation;
    m_state->done = false;
    m_state->hasResult = false;
    m_state->cv.notify_all();
}

void DNSThread::clearAction() {
    log::Record(kTag, "DNSThread::clearAction").msg("DNSThread::clearAction ").msg(m_name).debug();
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->action = nullptr;
    m_state->done = true;
    m_state->hasResult = false;
    m_state->result = Result();
}

bool DNSThread::isDone() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->done;
}

bool DNSThread::takeResult(Result* out) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    // False while isDone is true means that the action was dropped, its result was already taken,
    // or none was ever set.
    if (!m_state->hasResult) return false;
    *out = std::move(m_state->result);
    m_state->result = Result();
    m_state->hasResult = false;
    return true;
}

bool DNSThread::running() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->running;
}

bool DNSThread::workerAlive() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->thread != nullptr && !m_state->exited;
}

}  // namespace nimbra
