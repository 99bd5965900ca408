#include "APLinkTestSupport.h"

#include "common/Pack.h"
#include "nimbra/internal/discovery/LBSAdapter.h"
#include "nimbra/internal/link/Lz4StreamDecoder.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"

namespace nimbra {
namespace test {

namespace {
template <typename T> const T* as(TransCommonV3::Marshallable* m) { return dynamic_cast<const T*>(m); }
}  // namespace

void RecordingListener::onRecv(uint32_t uri, TransCommonV3::Marshallable* message) {
    using namespace protocol::service;
    Recv r{uri, "?", "", sentCount ? sentCount() : 0};
    // Most derived first: the three pushes share one layout.
    if (as<PDLServiceMsgByRpc>(message))
        r.type = "PDLServiceMsgByRpc";
    else if (as<PDLServiceMsgByUidTL>(message))
        r.type = "PDLServiceMsgByUidTL";
    else if (as<PDLServiceMsgByUid2>(message))
        r.type = "PDLServiceMsgByUid2";
    else if (as<PDLServiceMsgBySid>(message))
        r.type = "PDLServiceMsgBySid";
    else if (as<PDlUserGroupMsg>(message))
        r.type = "PDlUserGroupMsg";
    else if (as<TransCommonV3::PCS_APLoginRes>(message))
        r.type = "PCS_APLoginRes";
    else if (as<TransCommonV3::PCS_APLogoutRes>(message))
        r.type = "PCS_APLogoutRes";
    else if (as<TransCommonV3::PCS_APForceOut>(message))
        r.type = "PCS_APForceOut";
    else if (as<TransCommonV3::PCS_APPong>(message))
        r.type = "PCS_APPong";
    if (auto* push = as<PDLServiceMsgByUid2>(message)) r.body.assign(push->bodyData(), push->bodySize());
    recv.push_back(r);
    if (onEachRecv) onEachRecv();
}

std::string packetOf(uint32_t uri, const TransCommonV3::Marshallable& message) {
    TransCommonV3::PackBuffer pb;
    pb.marshal(uri, message);
    EXPECT_TRUE(pb.finish());
    return std::string(pb.data(), pb.packetSize());
}

std::string uid2Push(const std::string& msg, uint32_t uri) {
    protocol::service::PDLServiceMsgByUid2 push;
    push.svcType = 7;
    push.uid = 42;
    push.msg = msg;
    return packetOf(uri, push);
}

std::string lz4Packet(const std::string& block) {
    protocol::service::PBroLz4Msg m;
    // Only the address and size are set here; block must outlive the marshalling, which it does
    // because packetOf returns a copy.
    m.data.data = block.data();
    m.data.size = block.size();
    return packetOf(protocol::service::PBroLz4Msg::kUri, m);
}

void APLinkFixture::SetUp() {
    ASSERT_TRUE(m_dispatcher.start());
    Dispatcher::setCurrent(&m_dispatcher);
    setConnectionService(&m_service);
    LBSService::setInstance(&m_lbs);
    m_link = std::make_unique<svc::APLinkImpl>();
    // The load step's factory: discovery gets the adapter it gets in the library.
    m_link->setLBSAdapterFactory(&svc::makeLBSAdapter);
    m_link->setIpStackProbe([this] { return m_stack; });
    // Always the first endpoint: the racing tests know which endpoint each attempt took.
    m_link->setRandomIndex([](size_t) { return size_t{0}; });
    m_listener.sentCount = [this] { return m_service.sent.size(); };
    onSdk([&] { m_link->addListener(&m_listener); });
}

void APLinkFixture::TearDown() {
    // Needs the dispatcher still running, hence before its stop.
    onSdk([&] { m_link->stop(); });
    m_dispatcher.stop();
    Dispatcher::setCurrent(nullptr);
    setConnectionService(nullptr);
    LBSService::setInstance(nullptr);
    m_link.reset();
}

void APLinkFixture::startLink() {
    onSdk([&] { m_link->start(); });
}

uint64_t APLinkFixture::connectOne(const std::string& ip) {
    startLink();
    update({EndPoint{EndPoint::kTypeTcp, ip, 8000}});
    EXPECT_FALSE(m_service.ids.empty());
    if (m_service.ids.empty()) return 0;
    m_active = m_service.ids.back();
    m_link->onConnected(m_active);
    settle();
    EXPECT_EQ(linkState(), LinkState::kConnected);
    return m_active;
}

std::vector<EndPoint> APLinkFixture::endpoints(int v4, int v6) {
    std::vector<EndPoint> out;
    for (int i = 0; i < v4; ++i) out.push_back(EndPoint{EndPoint::kTypeTcp, "10.0.0." + std::to_string(i + 1), 8000});
    for (int i = 0; i < v6; ++i) out.push_back(EndPoint{EndPoint::kTypeTcp, "fd00::" + std::to_string(i + 1), 8000});
    return out;
}

}  // namespace test
}  // namespace nimbra
