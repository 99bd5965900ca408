/*
 * Formats transport log lines in a fixed stack buffer and passes them to one process-wide sink.
 */
#include "common/TransLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace TransCommonV3 {
namespace {

std::atomic<int> g_threshold{5};
std::atomic<LogSinkFn> g_sink{nullptr};
std::atomic<bool> g_output{false};

}  // namespace

int logThreshold() { return g_threshold.load(std::memory_order_relaxed); }
void setLogThreshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }

void init_log(LogSinkFn sink) {
    g_sink.store(sink);
    g_output.store(sink != nullptr);
    SARNIC_LOG(5) << "init_log " << (sink != nullptr ? 1 : 0);
}

void printLog(int level, const char* format, ...) {
    char line[1024];
    int used = std::snprintf(line, sizeof line, "[%d] ", -1);
    if (used < 0) used = 0;
    va_list args;
    va_start(args, format);
    // The prefix takes 5 of the 1024 bytes, so 1018 characters of text fit before the terminator;
    // longer text is cut.
    std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    line[sizeof line - 1] = '\0';
    // Loaded once, so the pointer tested is the one called.
    LogSinkFn sink = g_sink.load();
    if (g_output.load() && sink != nullptr) sink(level, line);
}

LogStatement::LogStatement(int level, const char* file, const char* function, int line)
    : m_level(level), m_file(file), m_function(function), m_line(line) {}

// The text goes in as a %s argument, so percent signs in it are not read as formats.
LogStatement::~LogStatement() { printLog(m_level, "[sarnic][%s():%d] %s", m_function, m_line, m_stream.str().c_str()); }

}  // namespace TransCommonV3
