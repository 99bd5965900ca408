#pragma once
// The request channels: each owns at most one socket to one LBS server, sends the request
// through the adapter, cuts what comes back into packets and passes a usable answer to the
// callback of its last start. Created, driven and deleted by the discovery service; everything
// runs on the discovery thread (or while its loop is not running).
#include <cstdint>
#include <memory>

#include "common/SocketAddress.h"
#include "common/SocketHandler.h"
#include "nimbra/internal/discovery/LBSAdapter.h"

namespace TransCommonV3 {
class SelectorEPoll;
class SocketBase;
}  // namespace TransCommonV3

namespace nimbra {

class APInfoService : public TransCommonV3::SocketHandler {
public:
    // No answer is this large; a peer announcing more is broken or hostile.
    static constexpr uint32_t kMaxPacket = 1u << 20;

    explicit APInfoService(TransCommonV3::SelectorEPoll* selector) : m_selector(selector) {}
    ~APInfoService() override = default;
    APInfoService(const APInfoService&) = delete;
    APInfoService& operator=(const APInfoService&) = delete;

    std::pair<uint32_t, uint32_t> onDataRecv(const char* data, uint32_t length,
                                             TransCommonV3::SocketBase* socket) override;

    // Asks `address` once more when the back-off allows it; otherwise does nothing.
    virtual void start(const TransCommonV3::SocketAddress& address, std::shared_ptr<LBSAdapter> adapter,
                       APInfoResultFn callback) = 0;
    // Closes the socket and clears the back-off.
    virtual void stop();
    // The back-off on the steady clock: now seconds > lastStart + min(attempts, cap).
    virtual bool canStart();

    // Clears the back-off, leaving the socket as it is.
    void resetBackoff() {
        m_lastStart = 0;
        m_attempts = 0;
    }
    uint16_t attempts() const { return m_attempts; }
    uint64_t lastStart() const { return m_lastStart; }
    TransCommonV3::SocketBase* socket() const { return m_socket; }

protected:
    virtual uint16_t backoffCap() const = 0;
    // A datagram channel drops a bad packet; a stream channel cannot find the next one.
    virtual bool streamed() const = 0;
    // False for a datagram the channel did not ask for.
    virtual bool acceptFrom(TransCommonV3::SocketBase* socket) = 0;
    // Counts a start that goes ahead and keeps its adapter and callback.
    void noteStart(std::shared_ptr<LBSAdapter> adapter, APInfoResultFn callback);
    void _onResult(const std::vector<EndPoint>& endpoints, const std::vector<EndPoint>& syncApInfo,
                   const std::string& localIpV6);

    TransCommonV3::SelectorEPoll* m_selector;
    TransCommonV3::SocketBase* m_socket = nullptr;
    std::shared_ptr<LBSAdapter> m_adapter;
    uint64_t m_lastStart = 0;  // steady seconds
    uint16_t m_attempts = 0;
    APInfoResultFn m_callback;
    TransCommonV3::SocketAddress m_server;  // where the last start asked
};

class APInfoUDPService : public APInfoService {
public:
    static constexpr uint16_t kBackoffCap = 5;
    using APInfoService::APInfoService;
    ~APInfoUDPService() override;

    void start(const TransCommonV3::SocketAddress& address, std::shared_ptr<LBSAdapter> adapter,
               APInfoResultFn callback) override;
    void onClose(TransCommonV3::SocketBase* socket) override;

protected:
    uint16_t backoffCap() const override { return kBackoffCap; }
    bool streamed() const override { return false; }
    bool acceptFrom(TransCommonV3::SocketBase* socket) override;
};

class APInfoTCPService : public APInfoService {
public:
    static constexpr uint16_t kBackoffCap = 2;
    static constexpr uint32_t kIdleTimeoutSeconds = 10;
    using APInfoService::APInfoService;
    ~APInfoTCPService() override;

    void start(const TransCommonV3::SocketAddress& address, std::shared_ptr<LBSAdapter> adapter,
               APInfoResultFn callback) override;
    void onClose(TransCommonV3::SocketBase* socket) override;
    void onConnected(TransCommonV3::SocketBase* socket) override;

protected:
    uint16_t backoffCap() const override { return kBackoffCap; }
    bool streamed() const override { return true; }
    bool acceptFrom(TransCommonV3::SocketBase*) override { return true; }
};

}  // namespace nimbra
