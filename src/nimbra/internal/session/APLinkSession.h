#pragma once
// Binds the runtime to the process's AP link: the SessionLink calls go to the link, and the
// link's listener calls come back to the runtime. Lives as long as the link (never destroyed);
// SDK thread only.
#include "nimbra/internal/link/APLinkListener.h"
#include "nimbra/internal/session/SessionLink.h"

namespace nimbra {
namespace svc {

class APLinkImpl;

class APLinkSession : public SessionLink, public APLinkListener {
public:
    explicit APLinkSession(APLinkImpl* link) : m_link(link) {}

    void setSessionSettings(const SessionSettings& settings) override;
    void addListener(Runtime* runtime) override;
    void removeListener(Runtime* runtime) override;
    void start() override;
    void stop() override;
    void reconnect() override;
    void send(uint32_t uri, const TransCommonV3::Marshallable& message) override;
    void prepareLz4Decoder() override;

    void onSyncServerTimestamp(uint64_t serverTimestamp) override;
    void onAPLinkStateChanged(LinkState oldState, LinkState newState) override;
    void onRecvRaw(uint32_t uri, const char* packet, uint32_t length) override;
    void onRecv(uint32_t uri, TransCommonV3::Marshallable* message) override;

private:
    APLinkImpl* m_link;
    Runtime* m_runtime = nullptr;
};

}  // namespace svc
}  // namespace nimbra
