#pragma once
// Routes the engine's events to the wait queue of the interface that owns the session,
// converting them into the facade's record and feeding the connect statistics.
#include "sarnic/SarnicTransDefs.h"
#include "sarnic/tcpTrans/TcpTransDefs.h"

namespace SarnicTrans {

class SarnicTransEventManager {
public:
    void notifyEvent(const TcpTransV1::TransEvent* event, int mode);
    // False when the event is not to be delivered.
    bool TcpTransEventToSarnicEvent(const TcpTransV1::TransEvent& in, SarnicEvent* out);
};

}  // namespace SarnicTrans
