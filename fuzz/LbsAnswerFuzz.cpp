// The LBS answer path as a channel runs it: the received bytes are cut into packets (a stream
// channel and a datagram channel alike) and every packet is read and turned into endpoints.
// Every endpoint handed on must carry a numeric address, and never more than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/TcpSocket.h"
#include "nimbra/internal/discovery/APInfoService.h"
#include "nimbra/internal/discovery/LBSAdapter.h"

namespace {

// A channel whose socket is a bare, unconnected one, so its receive path can be fed directly.
template <typename Base> class FedChannel : public Base {
public:
    FedChannel() : Base(nullptr), m_fake(nullptr, this) { this->m_socket = &m_fake; }
    ~FedChannel() override { this->m_socket = nullptr; }
    void arm(std::shared_ptr<nimbra::LBSAdapter> adapter, nimbra::APInfoResultFn callback) {
        this->m_adapter = std::move(adapter);
        this->m_callback = std::move(callback);
    }
    std::pair<uint32_t, uint32_t> feed(const uint8_t* data, size_t size) {
        return this->onDataRecv(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &m_fake);
    }

private:
    TransCommonV3::TcpSocket m_fake;
};

void check(const std::vector<nimbra::EndPoint>& endpoints, const std::vector<nimbra::EndPoint>&, const std::string&) {
    if (endpoints.size() > nimbra::svc::LBSAdapterImpl::kMaxEndpoints) std::abort();
    for (const nimbra::EndPoint& e : endpoints) {
        uint8_t b[16];
        if (!TransCommonV3::SocketAddress::parseV4(e.ip, b) && !TransCommonV3::SocketAddress::parseV6(e.ip, b))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto adapter = std::make_shared<nimbra::svc::LBSAdapterImpl>(nullptr, nimbra::svc::SessionSettings{});
    FedChannel<nimbra::APInfoTCPService> stream;
    stream.arm(adapter, &check);
    const auto taken = stream.feed(data, size);
    if (taken.second != TransCommonV3::SocketHandler::kCloseRequest && taken.second > size) std::abort();
    adapter->handleAPResponse(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), nullptr, &check);
    return 0;
}
