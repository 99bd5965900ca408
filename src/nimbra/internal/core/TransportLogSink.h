#pragma once
// The bridge from the transport layers' logger into the library log: the sink function the
// connection service installs at transport start, and the table that maps the transport's
// levels (0 most severe .. 7 least) to the library's. Safe from any thread.
#include "nimbra/internal/core/Logger.h"

namespace nimbra {
namespace log {

// The library level of a transport level: Warning for 4; Error for 0 and 3; Debug for 7; Info
// for every other level.
Level levelOfTransport(int transportLevel);

// Safe from any thread. Writes `text` (null as empty) to the library log at the mapped level.
void transportSink(int transportLevel, const char* text);

}  // namespace log
}  // namespace nimbra
