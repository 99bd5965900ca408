#pragma once
// The process logger every library line goes through, the fan-out to the host's sinks, the
// host-set minimum level, and the silent console logger that stands in until the host registers
// a sink.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nimbra {
class NimbraLogger;

namespace log {

enum Level { kVerbose = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4 };
// The host's minimum level that delivers nothing.
constexpr int kLevelNone = 5;

// The process logger's interface: `text` is NUL-terminated and `length` bytes long.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(int level, const char* text, std::size_t length) = 0;
};

// Writes to standard output only while its process-wide console switch is on; it starts off
// and no operation of the library turns it on.
class ConsoleLogger : public Logger {
public:
    void log(int level, const char* text, std::size_t length) override;

    static void setConsoleEnabled(bool on);
    static bool consoleEnabled();
    static void setThreshold(int level);
};

// The primary host sink and the further ones, called primary first and then in ascending
// pointer order. Owns no sink. Safe from any thread.
//
// A line reads the published sink list without a lock: it counts itself in on the list, checks
// that the list is still the published one, and counts itself out when every sink has had the
// line. A change (add, remove, replace the primary) never edits a published list: it publishes
// a changed copy, and a change that takes a sink away then waits until the calls that were in
// flight on the older lists have left them; lines that begin after the publication read the new
// list, so a removal cannot be held up by lines that keep coming. A line checks before each
// sink whether the sinks changed since it began and skips one taken away meanwhile. So a change
// waits neither for the calls of its own thread (a sink may remove or replace sinks, itself
// included, from inside its own call) nor for a thread that is itself waiting in a change and
// is not inside the sink taken away: such a thread calls no removed sink once it goes on. Two
// sinks that remove each other from inside their calls on two threads at once wait for each
// other. Lists are reused once drained and never freed: a line may still read an old pointer.
class MultiLoggerImpl {
public:
    static MultiLoggerImpl& instance();
    void add(NimbraLogger* logger);
    void remove(NimbraLogger* logger);
    void setPrimary(NimbraLogger* logger);
    // Each sink's call is caught on its own: a sink that throws (anything) does not keep the
    // line from the others, and they get one error line about it, the failed sink not.
    void log(int level, const char* text);
    bool empty() const;
    // True on a thread while it is inside a call of a host sink.
    static bool insideSink();

private:
    struct SinkList {
        NimbraLogger* primary = nullptr;
        std::vector<NimbraLogger*> others;  // ascending, each once
        std::atomic<int> inFlight{0};       // lines counted in on this list
        std::atomic<bool> retired{false};   // no longer the published list
        std::atomic<uint64_t> reuses{0};    // times the list was filled anew
        bool has(NimbraLogger* sink) const;
        size_t count() const { return others.size() + (primary ? 1 : 0); }
    };
    MultiLoggerImpl();
    SinkList* _enter();
    void _leave(SinkList* list);
    // Publishes a changed copy of the list; when that takes `removed` away, waits for the older
    // lists' calls.
    template <typename Change> void _change(Change change);
    SinkList* _spareList(const SinkList* current);
    // m_drainLock held.
    bool _drained(const std::vector<std::pair<SinkList*, uint64_t>>& older, const NimbraLogger* removed) const;
    // A sink that threw during a line, told to the others once every sink has had the line.
    struct Failure {
        NimbraLogger* sink;
        bool standard;
        std::string reason;
    };
    // `line` is this thread's entry of the line (a LineEntry of the source file). Failures are
    // collected into `failures`, or swallowed when it is null.
    void _deliver(const SinkList& list, void* line, int level, const char* text, const NimbraLogger* skip,
                  std::vector<Failure>* failures);
    void _call(const SinkList& list, void* line, NimbraLogger* sink, int level, const char* text,
               std::vector<Failure>* failures);
    bool _stillRegistered(NimbraLogger* sink);
    void _reportFailure(const SinkList& list, void* line, const Failure& failure);

    std::atomic<SinkList*> m_current;
    std::atomic<size_t> m_count{0};  // sinks of the published list, the primary included
    std::mutex m_changeLock;         // serialises changes; never held while waiting or logging
    std::vector<SinkList*> m_lists;  // every list made, never freed; guarded by m_changeLock
    std::mutex m_drainLock;
    std::condition_variable m_drained;
    // The innermost line entry (or null) of each thread waiting in a change; guarded by
    // m_drainLock. Such a thread's entries stay as they are until it leaves this list.
    std::vector<const void*> m_waiting;
};

// The fan-out installed by the first registration call: the primary sink first, then the set.
class LoggerImpl : public Logger {
public:
    static LoggerImpl& instance();
    void log(int level, const char* text, std::size_t length) override;
    void setPrimary(NimbraLogger* logger);
    bool hasSinks() const;

private:
    LoggerImpl() = default;
};

Logger* processLogger();
// Refuses null with the assertion "logger != nullptr".
void setProcessLogger(Logger* logger);
// Installs LoggerImpl as the process logger, once per process.
void installFanOut();

// The host's minimum level (setNimbraLogLevel), 0..5. Safe from any thread.
void setMinLevel(int minLevel);
int minLevel();
// Whether the minimum level lets a line of `level` through: all at 0, none at 5, else those at
// the minimum and above.
bool levelOn(int level);

// False when no line could reach anyone (the silent console logger, the fan-out with no sink, or
// a level below the host's minimum): lets record builders skip formatting. Lines that do reach a
// sink are unchanged.
bool wanted(int level);
// wanted() for some level: a record whose level is not yet known is worth building.
bool wantedAtAnyLevel();

void logVerbose(const std::string& text);
void logDebug(const std::string& text);
void logInfo(const std::string& text);
void logWarning(const std::string& text);
void logError(const std::string& text);
void logAt(int level, const std::string& text);
// `text` NUL-terminated, `length` bytes long.
void logAt(int level, const char* text, std::size_t length);

}  // namespace log
}  // namespace nimbra
