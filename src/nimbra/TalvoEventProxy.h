#pragma once
// The host's analytics sink, called on the SDK thread.
#include <cstdint>

#include "nimbra/Dictionary.h"
#include "nimbra/Export.h"

namespace nimbra {
namespace svc {

// No virtual destructor: the library never deletes or owns the proxy. Header-only, so the host
// compiles its own copy of this pure interface. The destructor is protected, so nobody deletes a
// proxy through this interface either, which keeps a host's -Wnon-virtual-dtor quiet without
// adding a vtable slot.
class TalvoEventProxy {
public:
    TalvoEventProxy() = default;
    TalvoEventProxy(const TalvoEventProxy&) = default;
    TalvoEventProxy& operator=(const TalvoEventProxy&) = default;

    virtual void reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) = 0;
    virtual void reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) = 0;
    virtual void reportEvent(const char* eventId, const Dictionary& fields) = 0;

protected:
    ~TalvoEventProxy() = default;
};

class NIMBRA_API DummyTalvoEventProxy final : public TalvoEventProxy {
public:
    void reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) override;
    void reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) override;
    void reportEvent(const char* eventId, const Dictionary& fields) override;
};

}  // namespace svc
}  // namespace nimbra
