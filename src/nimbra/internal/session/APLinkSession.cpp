#include "nimbra/internal/session/APLinkSession.h"

#include "nimbra/internal/link/APLinkImpl.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"
#include "nimbra/internal/session/Runtime.h"

namespace nimbra {
namespace svc {

void APLinkSession::setSessionSettings(const SessionSettings& settings) { m_link->setSettings(settings); }

// The runtime is stored before joining the link, so an event raised during registration already
// finds its target.
void APLinkSession::addListener(Runtime* runtime) {
    m_runtime = runtime;
    m_link->addListener(this);
}

// Leaves the link first; the comparison keeps a pointer that belongs to a different runtime.
void APLinkSession::removeListener(Runtime* runtime) {
    m_link->removeListener(this);
    if (m_runtime == runtime) m_runtime = nullptr;
}

void APLinkSession::start() { m_link->start(); }
void APLinkSession::stop() { m_link->stop(); }
void APLinkSession::reconnect() { m_link->reconnect(); }
void APLinkSession::send(uint32_t uri, const TransCommonV3::Marshallable& message) { m_link->send(uri, message); }
// Acts on the shared decoder, not on m_link.
void APLinkSession::prepareLz4Decoder() { Lz4StreamDecoder::shared().create(); }

void APLinkSession::onSyncServerTimestamp(uint64_t serverTimestamp) {
    if (m_runtime) m_runtime->onSyncServerTimestamp(serverTimestamp);
}

void APLinkSession::onAPLinkStateChanged(LinkState oldState, LinkState newState) {
    if (m_runtime) m_runtime->onAPLinkStateChanged(oldState, newState);
}

void APLinkSession::onRecvRaw(uint32_t uri, const char* packet, uint32_t length) {
    if (m_runtime) m_runtime->onRecvRaw(uri, packet, length);
}

void APLinkSession::onRecv(uint32_t uri, TransCommonV3::Marshallable* message) {
    if (m_runtime) m_runtime->onRecv(uri, message);
}

}  // namespace svc
}  // namespace nimbra
