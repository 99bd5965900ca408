#pragma once
// A request time-out schedule in seconds. Offered to the host for its own requests.
#include "nimbra/Export.h"

namespace nimbra {

extern NIMBRA_API const int kDefaultTimeoutInterval;

class NIMBRA_API RPCOptions {
public:
    // One interval of kDefaultTimeoutInterval.
    RPCOptions();
    RPCOptions(const RPCOptions& other);
    RPCOptions& operator=(const RPCOptions& other);
    ~RPCOptions();

    void setTimeoutInterval(int interval);
    // Replaces the schedule by the first `count` values of `intervals`.
    void setTimeoutIntervals(int count, const int* intervals);
    int numberOfTimeoutIntervals() const;
    // The caller keeps i below numberOfTimeoutIntervals().
    int timeoutIntervalAt(int i) const;

private:
    struct Block;
    Block* m_block;
};

}  // namespace nimbra
