#pragma once
// The host's observer of the session. Called on the SDK thread, one call at a time, in
// ascending pointer order over all registered delegates.
#include <cstdint>

#include "nimbra/Code.h"
#include "nimbra/Export.h"
#include "nimbra/State.h"

namespace nimbra {

class NIMBRA_API Delegate {
public:
    Delegate() = default;
    Delegate(const Delegate&) = default;
    Delegate& operator=(const Delegate&) = default;
    virtual ~Delegate();

    // After every state change, last of the notifications of that change.
    virtual void onNimbraStateChanged(State from, State to) = 0;
    virtual void onNimbraConnectionChanged(ConnectionStatus status) = 0;
    // A logged-in user was forced out; the code carries the server's reason.
    virtual void onNimbraKicked(const Code& code) = 0;
    // Never called.
    virtual void reservedNotify(uint32_t a, uint32_t b, uint32_t c) = 0;
    virtual void onSyncServerTimestamp(uint64_t serverTimestamp) = 0;
    // The access point no longer accepts the host's token.
    virtual void onNimbraReAuth() = 0;
};

class NIMBRA_API DummyDelegate : public Delegate {
public:
    void onNimbraStateChanged(State from, State to) override;
    void onNimbraConnectionChanged(ConnectionStatus status) override;
    void onNimbraKicked(const Code& code) override;
    void reservedNotify(uint32_t a, uint32_t b, uint32_t c) override;
    void onSyncServerTimestamp(uint64_t serverTimestamp) override;
    void onNimbraReAuth() override;
};

}  // namespace nimbra
