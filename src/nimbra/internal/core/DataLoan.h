#pragma once
// Lends bytes the library already holds (a decoded push's body inside its packet) to a Data for
// the length of one listener call, so that the host is handed the body without a copy. A lent
// Data reads as any other; a copy of it owns its bytes, as always. The lender ends the loan
// before the bytes go. SDK thread (the caller's own Data and Message).
#include <cstddef>

namespace nimbra {

class Data;
class Message;

namespace internal {

struct DataLoan {
    // data shows these bytes until endLoan; its own content is left as it is.
    static void lend(Data& data, const void* bytes, std::size_t size);
    static void endLoan(Data& data);
    // The body of a message the library built itself, to lend to.
    static Data& bodyOf(Message& message);
};

}  // namespace internal
}  // namespace nimbra
