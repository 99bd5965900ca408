#pragma once
// Result codes exchanged with the host, and the four tables of well-known codes.
#include <cstdint>

#include "nimbra/Export.h"

namespace nimbra {

// A result code: a value and an optional owned text. Compared by value only.
class NIMBRA_API Code {
public:
    Code();
    // No text when both texts are null; otherwise `desc` (or ""), then ": " and `extra` when given.
    Code(unsigned value, const char* desc, const char* extra);
    Code(const Code& other);
    Code& operator=(const Code& other);
    ~Code();

    unsigned value() const;
    // The text, or null when the code has none.
    const char* desc() const;

    bool operator==(const Code& other) const;
    bool operator!=(const Code& other) const;

private:
    struct Block;
    Block* m_block;
};

struct NIMBRA_API Codes {
    static Code OK(const char* detail = nullptr);
    static Code ONEWAY_SUCCESS(const char* detail = nullptr);
    static Code BAD_REQUEST(const char* detail = nullptr);
    static Code UNAUTHORIZED(const char* detail = nullptr);
    static Code PAYMENT_REQUIRED(const char* detail = nullptr);
    static Code FORBIDDEN(const char* detail = nullptr);
    static Code NOT_FOUND(const char* detail = nullptr);
    static Code REQUEST_TIMEOUT(const char* detail = nullptr);
    static Code EXCEEDED_LIMIT(const char* detail = nullptr);
    static Code INTERNAL_SVR_ERROR(const char* detail = nullptr);
    static Code BAD_GATEWAY(const char* detail = nullptr);
    static Code SVC_UNAVAILABLE(const char* detail = nullptr);
    static Code GATEWAY_TIMEOUT(const char* detail = nullptr);
};

struct NIMBRA_API LoginCodes {
    static Code LGC_RETRY_LATER(const char* detail = nullptr);
    static Code LGC_OTP_INVALID(const char* detail = nullptr);
    static Code LGC_OVERLOADED(const char* detail = nullptr);
    static Code LGC_RESOURCE_CONCLIT(const char* detail = nullptr);
};

struct NIMBRA_API KickedCodes {
    static Code KC_REJECTED(const char* detail = nullptr);
    static Code KC_PWD_CHANGED(const char* detail = nullptr);
    static Code KC_ACCOUNT_LOCKED(const char* detail = nullptr);
    static Code KC_ACCOUNT_SEALED(const char* detail = nullptr);
    static Code KC_TOKEN_EXPIRED(const char* detail = nullptr);
    static Code KC_DEVICE_SEALED(const char* detail = nullptr);
    static Code KC_RECOVER_FAILED(const char* detail = nullptr);
};

struct NIMBRA_API TokenCodes {
    static Code TC_PARAMETER_INVALID(const char* detail = nullptr);
    static Code TC_VERIFY_FAILED(const char* detail = nullptr);
    static Code TC_EXPIRED(const char* detail = nullptr);
    static Code TC_APPID_INVALID(const char* detail = nullptr);
    static Code TC_WILL_EXPIRE(const char* detail = nullptr);
};

}  // namespace nimbra
