/*
 * Stores log lines that may arrive from other threads, under a mutex. Readers get copies, so they
 * can look through them while logging goes on.
 */
#include "support/LogCapture.h"

namespace nimbra {
namespace test {

// The members are already built when the body runs, so a line may arrive during registration.
LogCapture::LogCapture() { addNimbraLogger(this); }
LogCapture::~LogCapture() { removeNimbraLogger(this); }

void LogCapture::log(int level, const char* text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A null text is kept as an empty line.
    m_lines.push_back({level, text ? text : ""});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

std::vector<LogCapture::Line> LogCapture::matching(const std::string& needle) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<Line> out;
    for (const auto& l : m_lines)
        if (l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}

}  // namespace test
}  // namespace nimbra
