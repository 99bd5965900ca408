#pragma once
// Lends bytes the library already holds (a decoded push's body) to a Data for one listener
// call, so that the host gets the body without a copy; a lent Data reads as any other, a copy
// owns its bytes. The lender ends the loan before the bytes go. SDK thread. Part of the value
// types but never installed: Data.cpp and Message.cpp define it, the service facade lends.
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
