#include "nimbra/Message.h"

#include "nimbra/internal/values/DataLoan.h"

namespace nimbra {

struct Message::Block {
    Dictionary headers;
    Data body;
};

Message::Message(const Data& body) : m_block(new Block{Dictionary(), body}) {}
Message::Message(const Dictionary& headers, const Data& body) : m_block(new Block{headers, body}) {}
// Data's copy takes ownership of lent bytes too, so a copied message stays usable after the loan
// on the original ends.
Message::Message(const Message& other) : m_block(new Block(*other.m_block)) {}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        // Assigned in place, so references from body() and headers() stay valid and show the new
        // contents.
        m_block->headers = other.m_block->headers;
        m_block->body = other.m_block->body;
    }
    return *this;
}

Message::~Message() { delete m_block; }

const Data& Message::body() const { return m_block->body; }
Dictionary& Message::headers() { return m_block->headers; }
const Dictionary& Message::headers() const { return m_block->headers; }

bool Message::operator==(const Message& other) const {
    return m_block->body == other.m_block->body && m_block->headers == other.m_block->headers;
}
bool Message::operator!=(const Message& other) const { return !(*this == other); }

Message Message::empty() { return Message(Data(nullptr, 0, nullptr)); }

// Gives the library the writable body that lend() and endLoan() need, while hosts see it const.
Data& internal::DataLoan::bodyOf(Message& message) { return message.m_block->body; }

}  // namespace nimbra
