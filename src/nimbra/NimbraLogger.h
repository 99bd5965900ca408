#pragma once
// The host's log sinks. Every library line, at every level, reaches the registered sinks once
// any of the three registration functions has been called.
#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API NimbraLogger {
public:
    NimbraLogger() = default;
    NimbraLogger(const NimbraLogger&) = default;
    NimbraLogger& operator=(const NimbraLogger&) = default;
    virtual ~NimbraLogger();
    // level 0..4: verbose, debug, info, warning, error. Called on any library thread, possibly
    // from several at once, and must not register, replace or remove sinks.
    virtual void log(int level, const char* text) = 0;
};

// Safe from any thread. Makes `logger` the primary sink; null clears it. Once it returns, no call
// to the sink it replaced is still running, so that sink may be deleted.
NIMBRA_API void setNimbraLogger(NimbraLogger* logger);
// Safe from any thread. Adds a further sink (null is ignored, adding twice keeps one entry).
NIMBRA_API void addNimbraLogger(NimbraLogger* logger);
// Safe from any thread. Removes a sink; once it returns, no call to it is still running.
NIMBRA_API void removeNimbraLogger(NimbraLogger* logger);

}  // namespace nimbra
