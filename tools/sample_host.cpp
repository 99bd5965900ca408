// A small host: registers a log sink, runs jobs on the SDK thread and prints what it saw.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbra/Nimbra.h"
#include "nimbra/internal/core/PortableDispatcher.h"

namespace {

// The host's sink: the library never prints; the host decides where lines go.
class PrintingSink : public nimbra::NimbraLogger {
public:
    // The lock covers both the print and the count, so lines from different threads come out
    // whole. The level indexes kLetters: 3 prints W, and a level outside 0 to 4 prints a question
    // mark instead of reading past the letters.
    void log(int level, const char* text) override {
        static const char kLetters[] = "VDIWE";
        std::lock_guard<std::mutex> guard(m_mutex);
        std::printf("  log %c %s\n", (level >= 0 && level <= 4) ? kLetters[level] : '?', text);
        ++m_lines;
    }
    int lines() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    int m_lines = 0;
};

}  // namespace

int main() {
    PrintingSink sink;
    nimbra::setNimbraLogger(&sink);

    nimbra::PortableDispatcher dispatcher("SVC");
    nimbra::Dispatcher::setCurrent(&dispatcher);
    if (!dispatcher.start()) {
        std::printf("the SDK thread did not start\n");
        return 1;
    }

    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(what);
    };
    for (const char* name : {"first", "second", "third"})
        nimbra::Dispatcher::async(name, [&note, name] { note(name); });
    nimbra::Dispatcher::asyncAfter(1, "timer", [&note] { note("timer after 1 s"); });

    std::atomic<bool> timerSeen{false};
    // Polls at most 30 times 100 ms, about 3 s, for a timer due after 1 s. The sleep comes before
    // the lock is taken, so jobs can still append, and the fourth note ends the loop early.
    for (int i = 0; i < 30 && !timerSeen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> guard(orderMutex);
        timerSeen = order.size() == 4;
    }

    bool onSdkThread = false;
    nimbra::Dispatcher::sync("sync", [&] { onSdkThread = dispatcher.isCurrentThread(); });
    bool refused = false;
    // This job already runs on the SDK thread, so an inner sync would wait for the very thread it
    // occupies. The dispatcher is expected to throw instead, and catching the exception here keeps
    // it inside the job.
    nimbra::Dispatcher::sync("reentrant", [&] {
        try {
            dispatcher.sync(nimbra::Action{"inner", [] {}});
        } catch (const nimbra::NimbraException&) {
            refused = true;
        }
    });
    // The reads of order below take no lock, so they count on no job running once the dispatcher
    // has stopped.
    dispatcher.stop();
    nimbra::setNimbraLogger(nullptr);

    std::printf("jobs ran in this order:");
    for (const auto& o : order) std::printf(" [%s]", o.c_str());
    std::printf("\nsync job ran on the SDK thread: %s\n", onSdkThread ? "yes" : "no");
    std::printf("re-entrant sync refused: %s\n", refused ? "yes" : "no");
    std::printf("log lines received: %d\n", sink.lines());
    const bool ok = order.size() == 4 && onSdkThread && refused;
    std::printf("%s\n", ok ? "sample host: OK" : "sample host: FAILED");
    return ok ? 0 : 1;
}
