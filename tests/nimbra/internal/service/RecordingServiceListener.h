#pragma once
// A host listener that keeps every call it receives, with a copy of the message body.
#include <mutex>
#include <string>
#include <vector>

#include "nimbra/RkServiceListener.h"

namespace nimbra {
namespace test {

class RecordingServiceListener : public RkServiceListener {
public:
    struct Call {
        std::string kind;  // "raw", "uid", "group" or "rpc"
        uint32_t uri = 0;  // raw only
        uint32_t sessionId = 0;
        uint32_t userGroupId = 0;
        uint32_t serviceType = 0;
        std::string bytes;  // raw: the packet; the others: the message body
        int headerCount = 0;

        // The header count takes part too, so an expected record left at its defaults also demands
        // a message without headers.
        bool operator==(const Call& o) const {
            return kind == o.kind && uri == o.uri && sessionId == o.sessionId && userGroupId == o.userGroupId &&
                   serviceType == o.serviceType && bytes == o.bytes && headerCount == o.headerCount;
        }
    };

    void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) override {
        Call c;
        c.kind = "raw";
        c.uri = uri;
        c.bytes.assign(packet, length);
        add(c);
    }
    void onUidMessage(uint32_t serviceType, const Message& message) override {
        add(of("uid", 0, 0, serviceType, message));
    }
    void onGroupMessage(uint32_t sessionId, uint32_t userGroupId, uint32_t serviceType,
                        const Message& message) override {
        add(of("group", sessionId, userGroupId, serviceType, message));
    }
    void onRpcMessage(uint32_t serviceType, const Message& message) override {
        add(of("rpc", 0, 0, serviceType, message));
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls.size();
    }

protected:
    // An override has to call this version or the call is lost. The lock is released on return, so
    // the override may then throw or call back.
    virtual void add(const Call& c) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(c);
    }

private:
    static Call of(const char* kind, uint32_t sid, uint32_t gid, uint32_t type, const Message& m) {
        Call c;
        c.kind = kind;
        c.sessionId = sid;
        c.userGroupId = gid;
        c.serviceType = type;
        // An empty body leaves bytes empty without touching the content pointer.
        if (m.body().size() > 0) {
            c.bytes.assign(static_cast<const char*>(m.body().content()), static_cast<std::size_t>(m.body().size()));
        }
        c.headerCount = m.headers().count();
        return c;
    }

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

}  // namespace test
}  // namespace nimbra
