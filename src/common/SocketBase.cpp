/*
 * Supplies the defaults for socket types that do not override them: sends take nothing and return
 * 0, and the once-a-second timeout does nothing. A handle equal to kInvalidSocket marks the socket
 * as closed, so closeHandle and localPort test it before they call the platform.
 */
#include "common/SocketBase.h"

#include "common/TransLog.h"

namespace TransCommonV3 {

SocketBase::SocketBase(uint8_t type, SocketHandler* handler) : m_type(type), m_handler(handler) {}

SocketBase::~SocketBase() { SocketBase::closeHandle(); }

void SocketBase::CloseTimeout(uint32_t, uint32_t) {}

void SocketBase::closeHandle() {
    if (m_handle == kInvalidSocket) return;
    nimbra::platform::closeSocket(m_handle);
    // Makes a second call harmless, such as the destructor's after an earlier explicit close.
    m_handle = kInvalidSocket;
}

int SocketBase::SendBin(const SocketAddress&, const char*, uint32_t) { return 0; }
int SocketBase::SendBin(uint32_t, uint16_t, const char*, uint32_t) { return 0; }

bool SocketBase::setDisableSigPipe() {
    SARNIC_LOG(6) << "setDisableSigPipe status:" << 0 << " socketId:" << m_handle;
    return true;
}

uint16_t SocketBase::localPort() const {
    nimbra::platform::SockAddr a;
    if (m_handle == kInvalidSocket || !nimbra::platform::localAddress(m_handle, &a)) return 0;
    return a.port;
}

namespace utility {
bool setNBlock(SocketHandle handle) {
    if (nimbra::platform::setNonBlocking(handle, true)) return true;
    SARNIC_LOG(3) << "error, socket id:" << handle;
    return false;
}
}  // namespace utility

}  // namespace TransCommonV3
