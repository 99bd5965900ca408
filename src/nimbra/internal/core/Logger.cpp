#include "nimbra/internal/core/Logger.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "common/NeverDestroyed.h"
#include "common/TransLog.h"
#include "nimbra/NimbraLogger.h"
#include "nimbra/internal/core/LogRecord.h"

namespace nimbra {
namespace log {
namespace {

std::atomic<bool> g_consoleOn{false};
std::atomic<int> g_consoleThreshold{kDebug};
std::mutex g_consoleMutex;
// The thread that loaded the library prints as "main".
const std::thread::id g_loadThread = std::this_thread::get_id();

// Until a logger is set the console logger serves (null here); it is never destroyed, as threads
// that outlive static teardown may still log through it.
ConsoleLogger& console() {
    static TransCommonV3::NeverDestroyed<ConsoleLogger> logger;
    return logger.get();
}
std::atomic<Logger*> g_processLogger{nullptr};
std::once_flag g_fanOutOnce;

std::atomic<int> g_minLevel{0};

// The transport threshold that builds the transport statements whose library level (the
// transport sink's table) the minimum lets through: warnings are transport level 4, errors 3;
// below warning the threshold stays at its usual 5.
int transportThresholdFor(int minLevel) {
    if (minLevel >= kLevelNone) return -1;
    if (minLevel == kError) return 3;
    if (minLevel == kWarning) return 4;
    return 5;
}

// One line in delivery on this thread, with the sink it is calling. A thread's entries link
// through its stack frames, so a change made from inside a sink can tell its own calls (which it
// must not wait for) from those of other threads.
struct LineEntry {
    const void* list;
    const NimbraLogger* calling;
    const LineEntry* outer;
};
thread_local const LineEntry* t_innermost = nullptr;

int entriesOn(const LineEntry* innermost, const void* list) {
    int n = 0;
    for (const LineEntry* e = innermost; e != nullptr; e = e->outer)
        if (e->list == list) ++n;
    return n;
}

bool isCalling(const LineEntry* innermost, const NimbraLogger* sink) {
    for (const LineEntry* e = innermost; e != nullptr; e = e->outer)
        if (e->calling == sink) return true;
    return false;
}

}  // namespace

void ConsoleLogger::log(int level, const char* text, std::size_t) {
    if (!g_consoleOn.load(std::memory_order_relaxed) || level < g_consoleThreshold.load()) return;
    static const char kLetters[] = "VDIWE";
    const char letter = (level >= 0 && level <= 4) ? kLetters[level] : '?';
    std::lock_guard<std::mutex> guard(g_consoleMutex);
    static TransCommonV3::NeverDestroyed<std::map<std::thread::id, std::string>> held;
    std::map<std::thread::id, std::string>& names = held.get();
    static int nextNumber = 1;
    const auto id = std::this_thread::get_id();
    std::string name;
    if (id == g_loadThread) {
        name = "main";
    } else {
        auto it = names.find(id);
        if (it == names.end()) it = names.emplace(id, std::to_string(nextNumber++)).first;
        name = it->second;
    }
    std::printf("%4s: %c/%s\n", name.c_str(), letter, text);
}

void ConsoleLogger::setConsoleEnabled(bool on) { g_consoleOn.store(on); }
bool ConsoleLogger::consoleEnabled() { return g_consoleOn.load(); }
void ConsoleLogger::setThreshold(int level) { g_consoleThreshold.store(level); }

// ---- MultiLoggerImpl ----------------------------------------------------------------------

bool MultiLoggerImpl::SinkList::has(NimbraLogger* sink) const {
    return primary == sink || std::binary_search(others.begin(), others.end(), sink);
}

MultiLoggerImpl& MultiLoggerImpl::instance() {
    // Never destroyed: lines may still be logged while the process exits.
    static MultiLoggerImpl* const inst = new MultiLoggerImpl();
    return *inst;
}

MultiLoggerImpl::MultiLoggerImpl() {
    SinkList* first = new SinkList();
    m_lists.push_back(first);
    m_current.store(first);
}

bool MultiLoggerImpl::insideSink() { return t_innermost != nullptr; }

MultiLoggerImpl::SinkList* MultiLoggerImpl::_enter() {
    // Counted in, then checked: a change that published another list in between may already
    // have found this one drained, so the line goes to the newer one instead. Sequentially
    // consistent, so that a change and a line each see the other's step.
    for (;;) {
        SinkList* list = m_current.load();
        list->inFlight.fetch_add(1);
        if (m_current.load() == list) return list;
        _leave(list);
    }
}

void MultiLoggerImpl::_leave(SinkList* list) {
    list->inFlight.fetch_sub(1);
    // Only lines on a list that a change has replaced can be waited for.
    if (list->retired.load()) {
        std::lock_guard<std::mutex> guard(m_drainLock);
        m_drained.notify_all();
    }
}

MultiLoggerImpl::SinkList* MultiLoggerImpl::_spareList(const SinkList* current) {
    for (SinkList* list : m_lists)
        if (list != current && list->retired.load() && list->inFlight.load() == 0) return list;
    m_lists.push_back(new SinkList());
    return m_lists.back();
}

bool MultiLoggerImpl::_drained(const std::vector<std::pair<SinkList*, uint64_t>>& older,
                               const NimbraLogger* removed) const {
    for (const auto& entry : older) {
        const SinkList* list = entry.first;
        // Refilled since: it had no line in flight at that moment.
        if (list->reuses.load() != entry.second) continue;
        int others = list->inFlight.load() - entriesOn(t_innermost, list);
        for (const void* waiting : m_waiting) {
            const LineEntry* line = static_cast<const LineEntry*>(waiting);
            if (line == t_innermost || isCalling(line, removed)) continue;
            others -= entriesOn(line, list);
        }
        if (others > 0) return false;
    }
    return true;
}

template <typename Change> void MultiLoggerImpl::_change(Change change) {
    // The older lists and how often each had been refilled when this change began.
    std::vector<std::pair<SinkList*, uint64_t>> older;
    NimbraLogger* removed = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_changeLock);
        SinkList* current = m_current.load();
        NimbraLogger* primary = current->primary;
        std::vector<NimbraLogger*> others = current->others;
        bool takesAway = false;
        if (!change(primary, others, &removed, &takesAway)) return;
        SinkList* next = _spareList(current);
        next->reuses.fetch_add(1);
        next->primary = primary;
        next->others = std::move(others);
        next->retired.store(false);
        m_count.store(next->count());
        m_current.store(next);
        current->retired.store(true);
        if (!takesAway) return;
        for (SinkList* list : m_lists)
            if (list != next) older.emplace_back(list, list->reuses.load());
    }
    std::unique_lock<std::mutex> lock(m_drainLock);
    m_waiting.push_back(t_innermost);
    // A thread that waits here may be one that another change need not wait for.
    m_drained.notify_all();
    m_drained.wait(lock, [&] { return _drained(older, removed); });
    m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), static_cast<const void*>(t_innermost)));
    m_drained.notify_all();
}

void MultiLoggerImpl::add(NimbraLogger* logger) {
    if (logger == nullptr) return;
    _change([logger](NimbraLogger*&, std::vector<NimbraLogger*>& others, NimbraLogger**, bool*) {
        auto at = std::lower_bound(others.begin(), others.end(), logger);
        if (at != others.end() && *at == logger) return false;
        others.insert(at, logger);
        return true;
    });
}

void MultiLoggerImpl::remove(NimbraLogger* logger) {
    if (logger == nullptr) return;
    _change([logger](NimbraLogger*&, std::vector<NimbraLogger*>& others, NimbraLogger** removed, bool* takesAway) {
        auto at = std::lower_bound(others.begin(), others.end(), logger);
        if (at == others.end() || *at != logger) return false;
        others.erase(at);
        *removed = logger;
        *takesAway = true;
        return true;
    });
}

void MultiLoggerImpl::setPrimary(NimbraLogger* logger) {
    // The host may delete the old primary once this returns.
    _change([logger](NimbraLogger*& primary, std::vector<NimbraLogger*>&, NimbraLogger** removed, bool* takesAway) {
        if (primary == logger) return false;
        *removed = primary;
        *takesAway = primary != nullptr;
        primary = logger;
        return true;
    });
}

void MultiLoggerImpl::log(int level, const char* text) {
    if (m_count.load(std::memory_order_relaxed) == 0) return;
    // Counted out and unlinked however the line leaves.
    struct Delivery {
        MultiLoggerImpl* self;
        SinkList* list;
        LineEntry entry;
        Delivery(MultiLoggerImpl* s, SinkList* l) : self(s), list(l), entry{l, nullptr, t_innermost} {
            t_innermost = &entry;
        }
        ~Delivery() {
            t_innermost = entry.outer;
            self->_leave(list);
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
    } delivery(this, _enter());
    // Allocates only when a sink throws.
    std::vector<Failure> failures;
    _deliver(*delivery.list, &delivery.entry, level, text, nullptr, &failures);
    for (const Failure& failure : failures) _reportFailure(*delivery.list, &delivery.entry, failure);
}

void MultiLoggerImpl::_deliver(const SinkList& list, void* line, int level, const char* text, const NimbraLogger* skip,
                               std::vector<Failure>* failures) {
    if (list.primary != nullptr && list.primary != skip) _call(list, line, list.primary, level, text, failures);
    for (NimbraLogger* sink : list.others)
        if (sink != skip) _call(list, line, sink, level, text, failures);
}

void MultiLoggerImpl::_call(const SinkList& list, void* line, NimbraLogger* sink, int level, const char* text,
                            std::vector<Failure>* failures) {
    LineEntry& entry = *static_cast<LineEntry*>(line);
    // Set before the check: a change that finds this thread waiting excuses it only while it
    // is calling none of the sinks taken away.
    struct Calling {
        LineEntry& entry;
        const NimbraLogger* outer;
        Calling(LineEntry& e, const NimbraLogger* sink) : entry(e), outer(e.calling) { entry.calling = sink; }
        ~Calling() { entry.calling = outer; }
        Calling(const Calling&) = delete;
        Calling& operator=(const Calling&) = delete;
    } calling(entry, sink);
    // The sinks changed since this line began: one taken away meanwhile is not called, since its
    // remover may not wait for this thread (it may be this very thread).
    if (m_current.load() != &list && !_stillRegistered(sink)) return;
    try {
        sink->log(level, text);
    } catch (const std::exception& e) {
        if (failures == nullptr) return;
        try {
            failures->push_back(Failure{sink, true, e.what()});
        } catch (...) {
        }
    } catch (...) {
        if (failures == nullptr) return;
        try {
            failures->push_back(Failure{sink, false, std::string()});
        } catch (...) {
        }
    }
}

bool MultiLoggerImpl::_stillRegistered(NimbraLogger* sink) {
    SinkList* current = _enter();
    const bool has = current->has(sink);
    _leave(current);
    return has;
}

void MultiLoggerImpl::_reportFailure(const SinkList& list, void* line, const Failure& failure) {
    // Told to the other sinks of the same line only: never to the sink that failed, and a
    // failure while telling it is not told again.
    if (!levelOn(kError)) return;
    try {
        Record record("SVC-Logger", "log");
        record.kv("sink", pointerText(failure.sink)).msg("sink failed");
        if (failure.standard) record.msg(": ").msg(failure.reason);
        const std::string text = record.format();
        _deliver(list, line, kError, text.c_str(), failure.sink, nullptr);
    } catch (...) {
    }
}

bool MultiLoggerImpl::empty() const { return m_count.load(std::memory_order_relaxed) == 0; }

// ---- LoggerImpl and the process logger ----------------------------------------------------

LoggerImpl& LoggerImpl::instance() {
    static LoggerImpl* const inst = new LoggerImpl();
    return *inst;
}

void LoggerImpl::log(int level, const char* text, std::size_t) { MultiLoggerImpl::instance().log(level, text); }

void LoggerImpl::setPrimary(NimbraLogger* logger) { MultiLoggerImpl::instance().setPrimary(logger); }

bool LoggerImpl::hasSinks() const { return !MultiLoggerImpl::instance().empty(); }

Logger* processLogger() {
    Logger* logger = g_processLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger : &console();
}

void setProcessLogger(Logger* logger) {
    assert(logger != nullptr);
    // Where assert is compiled out, a null is ignored and the present logger stays.
    if (logger == nullptr) return;
    g_processLogger.store(logger, std::memory_order_release);
}

void installFanOut() {
    // Runs once per process, so later host calls do not replace a logger put in by
    // setProcessLogger() since then.
    std::call_once(g_fanOutOnce, [] { setProcessLogger(&LoggerImpl::instance()); });
}

void setMinLevel(int level) {
    const int clamped = std::min(std::max(level, 0), kLevelNone);
    g_minLevel.store(clamped, std::memory_order_relaxed);
    TransCommonV3::setLogThreshold(transportThresholdFor(clamped));
}

int minLevel() { return g_minLevel.load(std::memory_order_relaxed); }

bool levelOn(int level) {
    const int min = g_minLevel.load(std::memory_order_relaxed);
    return min == 0 || (min < kLevelNone && level >= min);
}

bool wanted(int level) {
    if (!levelOn(level)) return false;
    Logger* logger = processLogger();
    if (logger == &console()) return g_consoleOn.load(std::memory_order_relaxed) && level >= g_consoleThreshold.load();
    if (logger == &LoggerImpl::instance()) return LoggerImpl::instance().hasSinks();
    return true;
}

// Asks with kError because a console threshold that lets any of the levels through lets this one
// through.
bool wantedAtAnyLevel() { return wanted(kError); }

void logAt(int level, const std::string& text) { logAt(level, text.c_str(), text.size()); }
void logAt(int level, const char* text, std::size_t length) {
    if (!levelOn(level)) return;
    if (Logger* logger = processLogger()) logger->log(level, text, length);
}
void logVerbose(const std::string& text) { logAt(kVerbose, text); }
void logDebug(const std::string& text) { logAt(kDebug, text); }
void logInfo(const std::string& text) { logAt(kInfo, text); }
void logWarning(const std::string& text) { logAt(kWarning, text); }
void logError(const std::string& text) { logAt(kError, text); }

}  // namespace log

// Null removes the primary only; added sinks keep receiving lines, and the console does not come
// back as process logger.
void setNimbraLogger(NimbraLogger* logger) {
    log::installFanOut();
    log::LoggerImpl::instance().setPrimary(logger);
}

void addNimbraLogger(NimbraLogger* logger) {
    log::installFanOut();
    log::MultiLoggerImpl::instance().add(logger);
}

void removeNimbraLogger(NimbraLogger* logger) {
    log::installFanOut();
    log::MultiLoggerImpl::instance().remove(logger);
}

void setNimbraLogLevel(int minLevel) { log::setMinLevel(minLevel); }

int nimbraLogLevel() { return log::minLevel(); }

}  // namespace nimbra
