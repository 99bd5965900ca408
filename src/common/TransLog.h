#pragma once
// The transport layers' printf-style logger. Lines reach the library log through one sink
// function installed at transport start; statements above the threshold are never built.
//
// The path of a transport log line to the host's NimbraLogger sinks, all on the thread that
// logs:
//  1. SARNIC_LOG(level) << ... (below) builds a LogStatement unless the level is above
//     logThreshold(); its destructor calls printLog (common/TransLog.cpp) with
//     "[sarnic][function():line] text".
//  2. printLog prefixes "[-1] ", caps the line at 1023 characters and calls the sink stored by
//     init_log, when there is one.
//  3. The sink is installed by TcpTransIf::init (sarnic/tcpTrans/TcpTransIf.cpp) from the
//     start configuration's logSink, which the connection service's start fills in
//     (nimbra/internal/link/ConnectionServiceImpl.cpp) and passes through SarnicTrans::globalInit
//     and SarnicTransManager::init.
//  4. That sink is nimbra::log::transportSink (nimbra/internal/core/TransportLogSink.cpp): its
//     level table turns the transport level into a library level.
//  5. log::logAt (nimbra/internal/core/Logger.cpp) drops a line below the host's minimum level
//     (setNimbraLogLevel, which also sets the threshold of step 1 to match) and hands the text
//     to the process logger: the silent console logger until the host registers a sink, then
//     LoggerImpl, installed by the first setNimbraLogger/addNimbraLogger/removeNimbraLogger.
//  6. LoggerImpl::log hands it to MultiLoggerImpl::log, which reads the published sink list
//     without a lock and calls the primary sink, then every further sink in address order,
//     each inside a catch-all.
//  7. The host's NimbraLogger::log (nimbra/NimbraLogger.h) receives (level, text).
#include <sstream>

namespace TransCommonV3 {

// (level, line); level 0 is the most severe, 7 the least.
using LogSinkFn = void (*)(int level, const char* text);

// Stores the sink and enables output when it is not null.
void init_log(LogSinkFn sink);
// The process-wide threshold: statements at a level above it are skipped. Starts at 5; the
// host's minimum level of the library log lowers it (nimbra::setNimbraLogLevel).
int logThreshold();
void setLogThreshold(int level);
inline bool logLevelOn(int level) { return logThreshold() >= level; }

// "[-1] " followed by the formatted text, the whole line capped at 1023 characters.
void printLog(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// One transport statement: collects its text and prints "[sarnic][func():line] text" when it ends.
class LogStatement {
public:
    LogStatement(int level, const char* file, const char* function, int line);
    ~LogStatement();
    LogStatement(const LogStatement&) = delete;
    LogStatement& operator=(const LogStatement&) = delete;
    std::ostringstream& stream() { return m_stream; }

private:
    int m_level;
    [[maybe_unused]] const char* m_file;
    const char* m_function;
    int m_line;
    std::ostringstream m_stream;
};

}  // namespace TransCommonV3

// A macro only to capture the caller's function and line; the level test comes first so that a
// skipped statement evaluates none of its operands.
#define SARNIC_LOG(level)                      \
    if (!::TransCommonV3::logLevelOn(level)) { \
    } else                                     \
        ::TransCommonV3::LogStatement((level), __FILE__, __func__, __LINE__).stream()
