#pragma once
// The process logger every library line goes through, the fan-out to the host's sinks, and the
// silent console logger that stands in until the host registers a sink.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace nimbra {
class NimbraLogger;

namespace log {

enum Level { kVerbose = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4 };

class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(int level, const std::string& text) = 0;
};

// Writes to standard output only while its process-wide console switch is on; it starts off
// and no operation of the library turns it on.
class ConsoleLogger : public Logger {
public:
    void log(int level, const std::string& text) override;

    static void setConsoleEnabled(bool on);
    static bool consoleEnabled();
    static void setThreshold(int level);
};

// Reader-writer lock of the multi-logger: logging reads, registration writes.
class RwLock {
public:
    void lockRead();
    void unlockRead();
    void lockWrite();
    void unlockWrite();

private:
    std::mutex m_mutex;
    std::condition_variable m_readersCv;
    std::condition_variable m_writersCv;
    int m_activeReaders = 0;
    int m_waitingWriters = 0;
    bool m_writerActive = false;
};

// The primary host sink and the set of additional ones, called primary first and then in
// ascending pointer order, under the reader lock. Changing either takes the writer lock, so once
// a change has returned no call to a removed or replaced sink is still in flight; a sink must
// therefore not register, remove or replace sinks itself.
class MultiLoggerImpl {
public:
    static MultiLoggerImpl& instance();
    void add(NimbraLogger* logger);
    void remove(NimbraLogger* logger);
    void setPrimary(NimbraLogger* logger);
    void log(int level, const char* text);
    bool empty() const;

private:
    MultiLoggerImpl() = default;
    RwLock m_lock;
    std::set<NimbraLogger*> m_sinks;
    NimbraLogger* m_primary = nullptr;  // guarded by m_lock
    std::atomic<size_t> m_count{0};     // sinks, the primary included; read without the lock
};

// The fan-out installed by the first registration call: the primary sink first, then the set.
class LoggerImpl : public Logger {
public:
    static LoggerImpl& instance();
    void log(int level, const std::string& text) override;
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

// False when no line could reach anyone (the silent console logger, or the fan-out with no
// sink): lets record builders skip formatting. Lines that do reach a sink are unchanged.
bool wanted(int level);
// wanted() for some level: a record whose level is not yet known is worth building.
bool wantedAtAnyLevel();

void logVerbose(const std::string& text);
void logDebug(const std::string& text);
void logInfo(const std::string& text);
void logWarning(const std::string& text);
void logError(const std::string& text);
void logAt(int level, const std::string& text);

}  // namespace log
}  // namespace nimbra
