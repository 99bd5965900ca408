#pragma once
// Captures every library line through a real registered host sink, for tests whose behaviour
// is a log text.
#include <mutex>
#include <string>
#include <vector>

#include "nimbra/NimbraLogger.h"

namespace nimbra {
namespace test {

class LogCapture : public NimbraLogger {
public:
    struct Line {
        int level;
        std::string text;
    };

    LogCapture();            // registers itself with addNimbraLogger
    ~LogCapture() override;  // and removes itself
    void log(int level, const char* text) override;

    std::vector<Line> lines() const;
    // Lines containing `needle`.
    std::vector<Line> matching(const std::string& needle) const;
    bool contains(const std::string& needle) const { return !matching(needle).empty(); }
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

}  // namespace test
}  // namespace nimbra
