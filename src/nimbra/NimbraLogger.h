#pragma once
// The host's log sinks and the minimum level of the lines they get. Every library line at or
// above that level (by default every line) reaches the registered sinks once any of the three
// registration functions has been called.
#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API NimbraLogger {
public:
    NimbraLogger() = default;
    NimbraLogger(const NimbraLogger&) = default;
    NimbraLogger& operator=(const NimbraLogger&) = default;
    virtual ~NimbraLogger();
    // level 0..4: verbose, debug, info, warning, error. Called on any library thread, possibly
    // from several at once. It may register, replace or remove sinks, itself included; it must
    // not call the entry functions that wait for the library's thread (they throw
    // NimbraException there). An exception it throws is caught: the line still reaches the
    // other sinks, which are told of the failure.
    virtual void log(int level, const char* text) = 0;
};

// Safe from any thread. Makes `logger` the primary sink; null clears it. Once it returns, no call
// to the sink it replaced is still running (except the one that made this call, if a sink did),
// so that sink may be deleted.
NIMBRA_API void setNimbraLogger(NimbraLogger* logger);
// Safe from any thread. Adds a further sink (null is ignored, adding twice keeps one entry).
NIMBRA_API void addNimbraLogger(NimbraLogger* logger);
// Safe from any thread. Removes a sink; once it returns, no call to it is still running (except
// the one that made this call, if the sink removed itself).
NIMBRA_API void removeNimbraLogger(NimbraLogger* logger);

// Safe from any thread. The lowest level the sinks get: 0 (the default) every line, 1..4 the
// lines of that level and above (4: errors only), 5 none; other values are taken as the nearest
// of these. A line below it is not even built, so a host that leaves out the verbose, debug and
// info lines saves their cost.
NIMBRA_API void setNimbraLogLevel(int minLevel);
// Safe from any thread. The level set last, 0..5.
NIMBRA_API int nimbraLogLevel();

}  // namespace nimbra
