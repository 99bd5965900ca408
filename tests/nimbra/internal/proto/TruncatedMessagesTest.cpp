// The readers the AP link decodes with the throwing views, cut short at every byte: each cut must
// throw MarshalError, the one type the link catches to close the connection, and read nothing
// beyond the cut.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/MarshalError.h"
#include "common/Unpack.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PCS_APLogin.h"
#include "nimbra/internal/proto/PCS_APLogout.h"
#include "nimbra/internal/proto/PCS_APPing.h"
#include "support/WireBytes.h"

using namespace TransCommonV3;
using nimbra::protocol::service::PAPRouter;
using nimbra::protocol::service::PAPRouterRsp;
using nimbra::test::hexBytes;

namespace {

struct TruncatedCase {
    const char* name;
    std::function<std::unique_ptr<Marshallable>()> make;
    const char* wholeHex;
    // Every cut below this many bytes throws; beyond it the reader follows the non-throwing
    // rules (0: the whole message is read through the views).
    std::size_t throwingPart;
};

template <typename T> std::unique_ptr<Marshallable> make() { return std::unique_ptr<Marshallable>(new T()); }

TEST(TruncatedMessages, EveryCutOfAViewReadThrowsMarshalError) {
    const std::vector<TruncatedCase> cases = {
        {"PAPRouter with an extent header", make<PAPRouter>,
         "02 00 72 74 | 58 39 01 00 | c8 00 | 03 00 00 00 50 41 59 | 24 00 00 00 |"
         "20 00 00 07 | 03 00 00 00 | 67 00 00 00 02 00 74 72 | ee ff ff ff 03 00 63 74 78 | f0 ff ff ff 01 00 31 |"
         "78 78 78 ff",
         0},
        {"PAPRouterRsp", make<PAPRouterRsp>,
         "02 00 72 74 | 58 39 01 00 | c8 00 | 03 00 00 00 50 41 59 | 04 00 00 00 | 78 78 78 ff", 0},
        {"PCS_APLoginRes", make<PCS_APLoginRes>,
         "27 00 00 00 | c8 00 00 00 | 01 00 74 | 7f 00 00 01 | 90 1f | 01 | 03 00 3a 3a 31 |"
         "01 00 00 00 | 0a 00 4b 45 59 5f 46 4e 5f 55 49 44 | 02 00 34 32",
         0},
        {"PCS_APLogin, versioned part", make<PCS_APLogin>,
         "39 00 00 00 | 03 00 61 63 63 | 02 00 74 34 | 01 00 00 00 | 00 00 00 00 | 00 00 00 00 | 03 00 61 70 70 |"
         "02 00 63 69 | 03 00 31 2e 32 | 12 00 00 00 00 00 00 00 | 34 00 00 00 00 00 00 00 | 04 00 34 33 32 31 |"
         "03 01 00 00 | 08 07 06 05 04 03 02 01 | 01 | 02 00 74 6b | 02 00 74 32 |"
         "07 00 6c 6f 67 69 6e 2d 31 | 00 00 | 00 00 | 00 00 | 01 | 21 33 1b 08 | 05 00 00 00",
         4 + 0x39},
        {"PCS_APLogout", make<PCS_APLogout>, "05 00 00 00 | 03 01 00 00 | 00", 0},
        {"PCS_APLogoutRes", make<PCS_APLogoutRes>, "04 00 00 00 | 03 01 00 00", 0},
        {"PCS_APForceOut", make<PCS_APForceOut>,
         "11 00 00 00 | 03 01 00 00 | 03 00 62 79 65 | 07 00 00 00 | 00 00 00 00", 0},
        {"PCS_APPing", make<PCS_APPing>,
         "16 00 00 00 | 04 00 44 33 22 11 | 19 00 00 00 | 00 | 00 | 00 00 | 21 33 1b 08 | 7f 00 00 01", 0},
        {"PCS_APPong", make<PCS_APPong>,
         "16 00 00 00 | 02 00 00 00 01 00 00 00 02 00 00 00 | e8 03 00 00 | 04 00 44 33 22 11", 0},
    };
    for (const auto& c : cases) {
        const std::string whole = hexBytes(c.wholeHex);
        {
            // The uncut message reads cleanly, so a cut that throws throws for being short.
            Unpack unpack(whole.data(), whole.size());
            ASSERT_NO_THROW(c.make()->unmarshal(unpack)) << c.name;
            ASSERT_FALSE(unpack.failed()) << c.name;
            ASSERT_EQ(unpack.remaining(), 0u) << c.name;
        }
        const std::size_t cuts = c.throwingPart ? c.throwingPart : whole.size();
        for (std::size_t cut = 0; cut < cuts; ++cut) {
            // A buffer of exactly the cut, so that a read beyond it is caught by the sanitizer.
            const std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            Unpack unpack(bytes.data(), bytes.size());
            EXPECT_THROW(c.make()->unmarshal(unpack), MarshalError) << c.name << ", cut at " << cut;
        }
    }
}

}  // namespace
