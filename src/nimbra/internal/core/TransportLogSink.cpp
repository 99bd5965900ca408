/*
 * Turns a transport log call into a library log line by looking its level up in a fixed table.
 */
#include "nimbra/internal/core/TransportLogSink.h"

#include <string>

namespace nimbra {
namespace log {
namespace {

// Indexed by the transport level.
constexpr Level kLevelOfTransport[] = {
    kError,    // 0
    kInfo,     // 1
    kInfo,     // 2
    kError,    // 3
    kWarning,  // 4
    kInfo,     // 5
    kInfo,     // 6
    kDebug,    // 7
};

}  // namespace

Level levelOfTransport(int transportLevel) {
    constexpr int kLevels = static_cast<int>(sizeof kLevelOfTransport / sizeof kLevelOfTransport[0]);
    // The range check comes first, so a level such as -1 or 8 never indexes the table and logs as
    // Info.
    return transportLevel >= 0 && transportLevel < kLevels ? kLevelOfTransport[transportLevel] : kInfo;
}

void transportSink(int transportLevel, const char* text) {
    logAt(levelOfTransport(transportLevel), text != nullptr ? text : "");
}

}  // namespace log
}  // namespace nimbra
