#pragma once
// The builders' way to the session's analytics proxy: each call goes to the current proxy
// (the host's, or the do-nothing one) inside a catch-all, so a failing host sink is logged and
// the builder goes on. SDK thread; no library lock is held across the call.
#include <cstdint>

#include "nimbra/Dictionary.h"

namespace nimbra {
namespace svc {

class RecordSink {
public:
    explicit RecordSink(const char* tag) : m_tag(tag) {}
    void reportStat(uint64_t id, const char* uri, const char* name, uint32_t value) const;
    void reportUriStat(uint64_t id, const char* name, uint64_t value, const char* code) const;
    void reportEvent(const char* eventId, const Dictionary& record) const;

private:
    const char* m_tag;
};

}  // namespace svc
}  // namespace nimbra
