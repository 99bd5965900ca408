/*
 * Implements a result code as a number with optional text, held in a heap block that each Code
 * owns alone. The named factories at the end all go through the three-argument constructor, which
 * joins a fixed text with the caller's detail. Copies duplicate the block, and comparison looks at
 * the number alone.
 */
#include "nimbra/Code.h"

#include <string>

namespace nimbra {

// hasDesc tells a code without a description from one whose description is empty, which the string
// alone could not.
struct Code::Block {
    unsigned value;
    bool hasDesc;
    std::string desc;
};

// A default-constructed Code still gets a block, so the accessors can dereference m_block without
// a null check.
Code::Code() : m_block(new Block{0xFFFFFFFFu, true, "Invalid Code"}) {}

// With both texts null, hasDesc stays false and desc() returns null.
Code::Code(unsigned value, const char* desc, const char* extra) : m_block(new Block{value, false, {}}) {
    if (desc == nullptr && extra == nullptr) return;
    m_block->hasDesc = true;
    if (desc != nullptr) m_block->desc = desc;
    if (extra != nullptr) {
        // The separator is added even when desc is null: extra "x" alone gives ": x".
        m_block->desc += ": ";
        m_block->desc += extra;
    }
}

// A deep copy; sharing the pointer would make two destructors delete the same block.
Code::Code(const Code& other) : m_block(new Block(*other.m_block)) {}

Code& Code::operator=(const Code& other) {
    // Overwrites the contents of the existing block, so nothing is freed or reallocated for
    // m_block itself.
    if (this != &other) *m_block = *other.m_block;
    return *this;
}

Code::~Code() { delete m_block; }

unsigned Code::value() const { return m_block->value; }
// The pointer refers to the block's own string: it is valid only until this Code is assigned to or
// destroyed, so copy the text when calling this on a temporary.
const char* Code::desc() const { return m_block->hasDesc ? m_block->desc.c_str() : nullptr; }
// Text is ignored, so codes from different tables can be equal: FORBIDDEN and LGC_OTP_INVALID are
// both 403.
bool Code::operator==(const Code& other) const { return m_block->value == other.m_block->value; }
bool Code::operator!=(const Code& other) const { return !(*this == other); }

// Codes::NOT_FOUND("room") yields 404 with "Not found: room"; a null detail leaves "Not found".
#define NIMBRA_CODE(table, name, value, text) \
    Code table::name(const char* detail) { return Code(value, text, detail); }

NIMBRA_CODE(Codes, OK, 200, "OK")
NIMBRA_CODE(Codes, ONEWAY_SUCCESS, 208, "One-way message delivered")
NIMBRA_CODE(Codes, BAD_REQUEST, 400, "Bad Request")
NIMBRA_CODE(Codes, UNAUTHORIZED, 401, "Unauthorized")
NIMBRA_CODE(Codes, PAYMENT_REQUIRED, 402, "Payment required")
NIMBRA_CODE(Codes, FORBIDDEN, 403, "Forbidden")
NIMBRA_CODE(Codes, NOT_FOUND, 404, "Not found")
NIMBRA_CODE(Codes, REQUEST_TIMEOUT, 408, "Request timeout, try again later")
NIMBRA_CODE(Codes, EXCEEDED_LIMIT, 453, "Requests exceeded the limit")
NIMBRA_CODE(Codes, INTERNAL_SVR_ERROR, 500, "Internal server error")
NIMBRA_CODE(Codes, BAD_GATEWAY, 502, "Bad gateway")
NIMBRA_CODE(Codes, SVC_UNAVAILABLE, 503, "Service unavailable")
NIMBRA_CODE(Codes, GATEWAY_TIMEOUT, 504, "Gateway timeout")

NIMBRA_CODE(LoginCodes, LGC_RETRY_LATER, 300, "Not ready, try again later")
NIMBRA_CODE(LoginCodes, LGC_OTP_INVALID, 403, "OTP ticket verify failed")
NIMBRA_CODE(LoginCodes, LGC_OVERLOADED, 406, "AP overloaded, try another ap")
NIMBRA_CODE(LoginCodes, LGC_RESOURCE_CONCLIT, 409, "Resource conflict, try another ap")

NIMBRA_CODE(KickedCodes, KC_REJECTED, 100, "Account rejected by logged in another device")
NIMBRA_CODE(KickedCodes, KC_PWD_CHANGED, 1001, "Password changed")
NIMBRA_CODE(KickedCodes, KC_ACCOUNT_LOCKED, 1002, "Account locked")
NIMBRA_CODE(KickedCodes, KC_ACCOUNT_SEALED, 1003, "Account sealed")
NIMBRA_CODE(KickedCodes, KC_TOKEN_EXPIRED, 1004, "Token expired")
NIMBRA_CODE(KickedCodes, KC_DEVICE_SEALED, 1005, "Device sealed")
NIMBRA_CODE(KickedCodes, KC_RECOVER_FAILED, 1006, "Recover failed")

NIMBRA_CODE(TokenCodes, TC_PARAMETER_INVALID, 2001, "Request parameters invalid")
NIMBRA_CODE(TokenCodes, TC_VERIFY_FAILED, 2002, "OTP ticket verify failed")
NIMBRA_CODE(TokenCodes, TC_EXPIRED, 2003, "OTP ticket expired")
NIMBRA_CODE(TokenCodes, TC_APPID_INVALID, 2018, "Appid invalid")
NIMBRA_CODE(TokenCodes, TC_WILL_EXPIRE, 2999, "OTP ticket will expire")

#undef NIMBRA_CODE

}  // namespace nimbra
