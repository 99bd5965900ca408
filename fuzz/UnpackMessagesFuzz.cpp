// Every message read with the non-throwing Unpack: the first byte picks the message, the rest is
// its body. A message read without error must write bytes that read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/Pack.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PBroLz4Msg.h"
#include "nimbra/internal/proto/PCS_GetAPInfo.h"
#include "nimbra/internal/proto/PDLServiceMsgBySid.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"
#include "nimbra/internal/proto/PDlUserGroupMsg.h"
#include "nimbra/internal/proto/PJoinUserGroup.h"
#include "nimbra/internal/proto/PSubServiceTypes.h"
#include "nimbra/internal/proto/PSubServiceTypesV1.h"
#include "nimbra/internal/proto/PAPRouter.h"

namespace {

using namespace nimbra::protocol::service;

// The input body is read into a message, written out, read into a second message of the same type
// and written again, and the two written forms must be equal. The raw input is not compared with
// the first writing, since the input may carry bytes after the message. A body that fails to read
// ends the run quietly.
std::unique_ptr<TransCommonV3::Marshallable> make(uint8_t pick) {
    // A first byte of 13 gives 13 % 11 = 2. The modulus must match the number of cases, and
    // reordering them changes which message a saved input selects.
    switch (pick % 11) {
        case 0: return std::unique_ptr<TransCommonV3::Marshallable>(new nimbra::PCS_GetAPInfoRes());
        case 1: return std::unique_ptr<TransCommonV3::Marshallable>(new nimbra::PCS_GetAPInfo());
        case 2: return std::unique_ptr<TransCommonV3::Marshallable>(new PDLServiceMsgByUid2());
        case 3: return std::unique_ptr<TransCommonV3::Marshallable>(new PDLServiceMsgBySid());
        case 4: return std::unique_ptr<TransCommonV3::Marshallable>(new PDlUserGroupMsg());
        case 5: return std::unique_ptr<TransCommonV3::Marshallable>(new PBroLz4Msg());
        case 6: return std::unique_ptr<TransCommonV3::Marshallable>(new PSubServiceTypes());
        case 7: return std::unique_ptr<TransCommonV3::Marshallable>(new PJoinUserGroup());
        case 8: return std::unique_ptr<TransCommonV3::Marshallable>(new PSubServiceTypesV1());
        case 9: return std::unique_ptr<TransCommonV3::Marshallable>(new PAPRouterAck());
        default: return std::unique_ptr<TransCommonV3::Marshallable>(new nimbra::CAPInfo());
    }
}

std::string written(const TransCommonV3::Marshallable& m) {
    TransCommonV3::PackBlockBuffer buffer;
    TransCommonV3::Pack pack(buffer);
    m.marshal(pack);
    // Empty stands for a failed write as well as for a message that writes nothing.
    if (pack.failed()) return std::string();
    return pack.size() ? std::string(pack.data(), pack.size()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    auto message = make(pick);
    // The size check above keeps size - 1 from wrapping.
    TransCommonV3::Unpack unpack(data + 1, size - 1);
    message->unmarshal(unpack);
    // Checked even after a failed read: an unsigned count that ran below zero would show up here
    // as a huge value.
    if (unpack.remaining() > size - 1) __builtin_trap();
    if (unpack.failed()) return 0;
    const std::string once = written(*message);
    auto again = make(pick);
    // Reads from the string's own bytes, so it must stay alive and unchanged until the last check.
    TransCommonV3::Unpack reread(once.data(), once.size());
    again->unmarshal(reread);
    // The second read must use up everything: if 20 bytes were written and 2 are left over, writer
    // and reader disagree on the layout.
    if (reread.failed() || reread.remaining() != 0 || written(*again) != once) __builtin_trap();
    return 0;
}
