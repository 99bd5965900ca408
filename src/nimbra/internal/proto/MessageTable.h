#pragma once
// The messages that travel over the AP link, one row each: uri (the class's own kUri), name,
// how a received one is read, which handler takes it, the slot the link keeps a reusable push
// in, and a factory. The link makes received messages from it and the service facade picks its
// push handler by it, so a uri's row also fixes the concrete type that handler receives.
// Constant data and plain functions, no state: safe from any thread.
//
// Adding a push kind is one row and one handler: a push<T>(name, handler, slot) row in
// MessageTable.cpp (the class needs kUri and readBodyInPlace; the slot is the next one, with
// kKeptPushSlots raised by one; compile-time checks reject a repeated uri or slot), and a case
// for its Handler in RkServiceImpl::onRecv, which may then static_cast to the row's class. A new
// Handler is one more enumerator.
// The LBS messages travel on discovery's own channels and are not listed here.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace TransCommonV3 {
class Marshallable;
}

namespace nimbra {
namespace protocol {

// Who takes a received message after the link has read it.
enum class Handler : uint8_t {
    kNone,            // sent by the library only; a received one goes to the listeners raw
    kSession,         // the session state machine: login and logout answers, forced log-out
    kHeartbeat,       // the link's heartbeat, then the listeners
    kPushByUid,       // the service facade: pushes by user id (and their TL form)
    kPushByRpc,       // the service facade: the answer of a routed call
    kPushBySid,       // the service facade: pushes by session id
    kPushGroup,       // the service facade: pushes to a user group
    kRouterEnvelope,  // the link: acknowledged if asked, its payload dispatched again
    kLz4Envelope,     // the link: decoded, the packet inside dispatched again
};

// How a received message is read.
enum class Decode : uint8_t {
    kNotRead,  // sent only: the link makes none when one arrives
    kOwned,    // every field copied into the object
    kView,     // its body stays in the receive buffer, which must outlive the object
};

struct MessageRow {
    uint32_t uri;
    const char* name;  // the class name
    Decode decode;
    Handler handler;
    int8_t keptSlot;  // the link's slot for a reusable object; -1: a new object per packet
    // A fresh object of the row's class, set up to be read as decode says.
    std::unique_ptr<TransCommonV3::Marshallable> (*make)();
    // For a kept push: resets an object of the row's class for its next read; null otherwise.
    void (*clearForReading)(TransCommonV3::Marshallable& message);
};

class MessageTable {
public:
    // How many pushes the link keeps one reusable object for.
    static constexpr std::size_t kKeptPushSlots = 5;

    struct Rows {
        const MessageRow* first;
        const MessageRow* last;
        const MessageRow* begin() const { return first; }
        const MessageRow* end() const { return last; }
    };
    // Every row, the pushes first (they are the most frequent lookups).
    static Rows rows();

    // The row of a uri; null for a uri the table does not list. No allocation.
    static const MessageRow* find(uint32_t uri);
    // Handler::kNone for a uri the table does not list.
    static Handler handlerOf(uint32_t uri);
    // Null for a uri the table does not list.
    static const char* nameOf(uint32_t uri);

    // What the link reads a received packet into: a fresh message of the uri's class, or null
    // for a uri the link does not read (unknown or sent only), whose packet goes on raw.
    static std::unique_ptr<TransCommonV3::Marshallable> makeMessage(uint32_t uri);
    // The slot in [0, kKeptPushSlots) the link keeps the uri's message in for reuse; -1 for a
    // message made anew per packet.
    static int keptPushSlot(uint32_t uri);
    // Resets a kept push of the uri's class for its next read, as the row's class (no type test:
    // the message must be of that class, as what makeMessage made); false, and nothing done,
    // for a uri that has no kept slot.
    static bool clearForReading(uint32_t uri, TransCommonV3::Marshallable& message);
};

}  // namespace protocol
}  // namespace nimbra
