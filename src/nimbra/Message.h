#pragma once
// A payload with header entries.
#include "nimbra/Data.h"
#include "nimbra/Dictionary.h"
#include "nimbra/Export.h"

namespace nimbra {

namespace internal {
struct DataLoan;
}

class NIMBRA_API Message {
public:
    explicit Message(const Data& body);
    Message(const Dictionary& headers, const Data& body);
    Message(const Message& other);
    Message& operator=(const Message& other);
    ~Message();

    const Data& body() const;
    Dictionary& headers();
    const Dictionary& headers() const;

    bool operator==(const Message& other) const;
    bool operator!=(const Message& other) const;

    // No headers and a zero-length body without a tag.
    static Message empty();

private:
    friend struct internal::DataLoan;
    struct Block;
    Block* m_block;
};

}  // namespace nimbra
