#include "nimbra/internal/core/Logger.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <map>
#include <thread>

#include "common/NeverDestroyed.h"
#include "nimbra/NimbraLogger.h"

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

}  // namespace

void ConsoleLogger::log(int level, const std::string& text) {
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
    std::printf("%4s: %c/%s\n", name.c_str(), letter, text.c_str());
}

void ConsoleLogger::setConsoleEnabled(bool on) { g_consoleOn.store(on); }
bool ConsoleLogger::consoleEnabled() { return g_consoleOn.load(); }
void ConsoleLogger::setThreshold(int level) { g_consoleThreshold.store(level); }

void RwLock::lockRead() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_readersCv.wait(lock, [this] { return !m_writerActive; });
    ++m_activeReaders;
}

void RwLock::unlockRead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_activeReaders == 0 && m_waitingWriters > 0) m_writersCv.notify_one();
}

void RwLock::lockWrite() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waitingWriters;
    m_writersCv.wait(lock, [this] { return m_activeReaders == 0 && !m_writerActive; });
    --m_waitingWriters;
    m_writerActive = true;
}

void RwLock::unlockWrite() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writerActive = false;
    if (m_waitingWriters > 0)
        m_writersCv.notify_one();
    else
        m_readersCv.notify_all();
}

MultiLoggerImpl& MultiLoggerImpl::instance() {
    // Never destroyed: lines may still be logged while the process exits.
    static MultiLoggerImpl* const inst = new MultiLoggerImpl();
    return *inst;
}

void MultiLoggerImpl::add(NimbraLogger* logger) {
    if (logger == nullptr) return;
    m_lock.lockWrite();
    m_sinks.insert(logger);
    m_count.store(m_sinks.size() + (m_primary ? 1 : 0));
    m_lock.unlockWrite();
}

void MultiLoggerImpl::remove(NimbraLogger* logger) {
    m_lock.lockWrite();
    m_sinks.erase(logger);
    m_count.store(m_sinks.size() + (m_primary ? 1 : 0));
    m_lock.unlockWrite();
}

void MultiLoggerImpl::setPrimary(NimbraLogger* logger) {
    // The writer side waits for every call in flight: the host may delete the old sink after.
    m_lock.lockWrite();
    m_primary = logger;
    m_count.store(m_sinks.size() + (m_primary ? 1 : 0));
    m_lock.unlockWrite();
}

void MultiLoggerImpl::log(int level, const char* text) {
    if (m_count.load(std::memory_order_relaxed) == 0) return;
    m_lock.lockRead();
    if (m_primary) m_primary->log(level, text);
    for (NimbraLogger* sink : m_sinks) sink->log(level, text);
    m_lock.unlockRead();
}

bool MultiLoggerImpl::empty() const { return m_count.load(std::memory_order_relaxed) == 0; }

LoggerImpl& LoggerImpl::instance() {
    static LoggerImpl* const inst = new LoggerImpl();
    return *inst;
}

void LoggerImpl::log(int level, const std::string& text) { MultiLoggerImpl::instance().log(level, text.c_str()); }

void LoggerImpl::setPrimary(NimbraLogger* logger) { MultiLoggerImpl::instance().setPrimary(logger); }

bool LoggerImpl::hasSinks() const { return !MultiLoggerImpl::instance().empty(); }

Logger* processLogger() {
    Logger* logger = g_processLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger : &console();
}

void setProcessLogger(Logger* logger) {
    assert(logger != nullptr);
    if (logger == nullptr) return;
    g_processLogger.store(logger, std::memory_order_release);
}

void installFanOut() {
    std::call_once(g_fanOutOnce, [] { setProcessLogger(&LoggerImpl::instance()); });
}

bool wanted(int level) {
    Logger* logger = processLogger();
    if (logger == &console()) return g_consoleOn.load(std::memory_order_relaxed) && level >= g_consoleThreshold.load();
    if (logger == &LoggerImpl::instance()) return LoggerImpl::instance().hasSinks();
    return true;
}

bool wantedAtAnyLevel() { return wanted(kError); }

void logAt(int level, const std::string& text) {
    if (Logger* logger = processLogger()) logger->log(level, text);
}
void logVerbose(const std::string& text) { logAt(kVerbose, text); }
void logDebug(const std::string& text) { logAt(kDebug, text); }
void logInfo(const std::string& text) { logAt(kInfo, text); }
void logWarning(const std::string& text) { logAt(kWarning, text); }
void logError(const std::string& text) { logAt(kError, text); }

}  // namespace log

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

}  // namespace nimbra
