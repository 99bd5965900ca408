#pragma once
// The transport layers' printf-style logger. Lines reach the library log through one sink
// function installed at transport start; statements above the threshold are never built.
#include <sstream>

namespace TransCommonV3 {

// (level, line); level 0 is the most severe, 7 the least.
using LogSinkFn = void (*)(int level, const char* text);

// Stores the sink and enables output when it is not null.
void init_log(LogSinkFn sink);
// The process-wide threshold: statements at a level above it are skipped. Starts at 5.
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
#define SARNIC_LOG(level)                                 \
    if (!::TransCommonV3::logLevelOn(level)) {            \
    } else                                                \
        ::TransCommonV3::LogStatement((level), __FILE__, __func__, __LINE__).stream()
