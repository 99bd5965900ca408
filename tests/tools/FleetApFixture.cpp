/*
 * Drives the connection service against a fleet AP and lets tests wait for the packets that come
 * back. Service calls go through onSdk(), which blocks until the job has run on the dispatcher
 * thread. A test calls startFleet(), then connect(), and only then send() or login(). Received
 * bytes gather in client, and next() cuts them into packets again on each poll.
 */
#include "FleetApFixture.h"

#include "common/Unpack.h"
#include "fleet/PushBuilder.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "support/TestClock.h"

namespace nimbra {
namespace test {

void FleetApFixture::SetUp() {
    ASSERT_TRUE(dispatcher.start());
    Dispatcher::setCurrent(&dispatcher);
    onSdk([&] { service.start(&client); });
}

void FleetApFixture::TearDown() {
    // The service has to stop while its dispatcher still runs jobs; the fleet goes last, after its
    // client.
    onSdk([&] { service.stop(); });
    dispatcher.stop();
    Dispatcher::setCurrent(nullptr);
    fleet.reset();
}

void FleetApFixture::onSdk(std::function<void()> job) { dispatcher.sync(Action{"test", std::move(job)}); }

void FleetApFixture::startFleet(const fleet::ApConfig& ap) {
    fleet::FleetConfig cfg;
    cfg.ap.push_back(ap);
    fleet.reset(new fleet::Fleet(cfg));
    ASSERT_TRUE(fleet->start());
}

uint64_t FleetApFixture::connect(bool waitConnected) {
    // Taken before connecting, so an earlier connection does not satisfy the wait.
    const size_t before = client.connected();
    onSdk([&] { connId = service.connect(EndPoint{EndPoint::kTypeTcp, "127.0.0.1", fleet->apPorts().at(0)}); });
    EXPECT_NE(connId, 0u);
    if (waitConnected) {
        EXPECT_TRUE(waitUntil([&] { return client.connected() > before; }));
    }
    return connId;
}

void FleetApFixture::send(const std::string& packet) {
    // Capturing locals by reference works because onSdk() returns only after the job is done.
    bool sent = false;
    onSdk([&] { sent = service.send(connId, packet.data(), static_cast<uint32_t>(packet.size())); });
    ASSERT_TRUE(sent);
}

uint32_t FleetApFixture::login(uint64_t uid, const std::string& traceId) {
    TransCommonV3::PCS_APLogin m;
    m.appId = 259;
    m.uid = uid;
    m.traceId = traceId;
    m.strAccount = "account";
    send(fleet::packetOf(TransCommonV3::PCS_APLogin::kUri, m));
    const std::optional<Packet> p = next(TransCommonV3::PCS_APLoginRes::kUri);
    if (!p) return 0;
    TransCommonV3::PCS_APLoginRes res;
    TransCommonV3::Unpack up(p->body.data(), p->body.size());
    res.unmarshal(up);
    EXPECT_EQ(res.traceId, traceId) << "the trace id is not echoed";
    return res.rescode;
}

std::vector<Packet> FleetApFixture::packets() const {
    const std::string bytes = client.bytes();
    std::vector<Packet> out;
    // Cut from the first byte each time, so indexes stay stable as bytes are appended. An
    // incomplete last packet is left out until its rest arrives.
    cutPackets(bytes.data(), bytes.size(), &out);
    return out;
}

std::optional<Packet> FleetApFixture::next(uint32_t uri, std::chrono::milliseconds limit) {
    std::optional<Packet> found;
    waitUntil(
        [&] {
            const std::vector<Packet> all = packets();
            // Flags match packets by index; new ones start as not returned. Packets of other uris
            // stay unmarked, so a later call can still fetch them.
            m_returned.resize(all.size(), false);
            for (size_t i = 0; i < all.size(); ++i) {
                if (m_returned[i] || all[i].uri != uri) continue;
                m_returned[i] = true;
                found = all[i];
                return true;
            }
            return false;
        },
        limit);
    return found;
}

}  // namespace test
}  // namespace nimbra
