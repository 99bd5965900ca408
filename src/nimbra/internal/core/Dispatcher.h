#pragma once
// The SDK thread's interface: named jobs posted from any thread, run one at a time on the SDK
// thread, and the check that guards every operation that must run there.
#include <cstdint>
#include <functional>
#include <string>

namespace nimbra {

// A named job; the name is used only in log lines.
struct Action {
    std::string name;
    std::function<void()> run;
};

// A job with its due time in steady-clock milliseconds: a step of the wall clock (a user or a
// time service setting the system time) moves no timer.
struct TimerAction {
    uint64_t due;
    Action action;
};

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Starts the SDK thread and the solo thread; false when already started.
    virtual bool start() = 0;
    // Stops both threads and joins the SDK thread. Must not be called on the SDK thread.
    virtual void stop() = 0;
    // The wall clock in milliseconds.
    virtual uint64_t now() = 0;
    // Any thread but the SDK thread, where it throws. Runs the job on the SDK thread and waits
    // until it has run; returns at once when stopped.
    virtual void sync(const Action& action) = 0;
    // Safe from any thread.
    virtual void async(const Action& action) = 0;
    // Safe from any thread. Runs the job on the SDK thread once `seconds` have passed (the thread
    // sleeps until its earliest timed job is due).
    virtual void asyncAfter(int seconds, const Action& action) = 0;
    // Safe from any thread.
    virtual void asyncSolo(const Action& action) = 0;
    // Safe from any thread.
    virtual bool isRunning() = 0;
    // Safe from any thread. True on the SDK thread, and on any thread while no SDK thread
    // exists.
    virtual bool isCurrentThread() = 0;
    // Safe from any thread. True on the SDK thread only, from its first step to its last (also
    // while a stop runs the last queued jobs there), and never takes a lock: the waiting entry
    // functions ask it before they take any.
    virtual bool isOwnThread() { return false; }

    // The process-wide dispatcher, set once at load and never cleared.
    static Dispatcher* current();
    static void setCurrent(Dispatcher* dispatcher);

    // Helpers every component posts its work through; they do nothing while no dispatcher is set.
    static void sync(const char* name, std::function<void()> run);
    static void async(const char* name, std::function<void()> run);
    static void asyncAfter(int seconds, const char* name, std::function<void()> run);
};

// The interface form of the SDK-thread check.
class ThreadChecker {
public:
    virtual ~ThreadChecker() = default;
    // Throws NimbraException off the SDK thread.
    virtual void checkWorkingThread() = 0;
};

// Throws NimbraException("当前线程并非Nimbra线程，存在极大风险") unless the current dispatcher is
// absent or answers isCurrentThread.
void checkSdkThread(const char* file, int line, const char* function);

// Safe from any thread. True on the current dispatcher's SDK thread (isOwnThread).
bool onSdkThread();

}  // namespace nimbra

// A macro only to capture the caller's file, line and qualified name.
#define NIMBRA_CHECK_SDK_THREAD() ::nimbra::checkSdkThread(__FILE__, __LINE__, __PRETTY_FUNCTION__)
