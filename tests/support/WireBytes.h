#pragma once
// Helpers for byte-exact wire tests: expected bytes are written out by hand as hex text.
#include <string>

#include "common/Marshallable.h"

namespace nimbra {
namespace test {

// "0a 00 ff" (spaces, newlines and '|' ignored) to raw bytes.
std::string hexBytes(const char* text);
// Raw bytes as "0a 00 ff", for readable failure messages.
std::string toHex(const std::string& bytes);
// The bytes a message's marshal writes into a fresh buffer.
std::string marshalled(const TransCommonV3::Marshallable& message);
// Little-endian field helpers for building inputs in tests.
std::string le16(unsigned value);
std::string le32(unsigned long value);

}  // namespace test
}  // namespace nimbra

#include <gtest/gtest.h>

#include "common/MarshalError.h"
#include "common/Unpack.h"

namespace nimbra {
namespace test {

// Reads a message from bytes; the reader's error code and the bytes left are reported back.
template <typename T> T decoded(const std::string& bytes, uint8_t* error = nullptr, std::size_t* remaining = nullptr) {
    T message;
    TransCommonV3::Unpack unpack(bytes.data(), bytes.size());
    message.unmarshal(unpack);
    if (error) *error = unpack.error();
    if (remaining) *remaining = unpack.remaining();
    return message;
}

// The message writes exactly the expected bytes, and reading them back consumes them all without
// error into a message that writes them again.
template <typename T> void expectWire(const T& message, const char* expectedHex) {
    const std::string expected = hexBytes(expectedHex);
    EXPECT_EQ(toHex(marshalled(message)), toHex(expected));
    uint8_t error = 0;
    std::size_t remaining = 0;
    const T back = decoded<T>(expected, &error, &remaining);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(toHex(marshalled(back)), toHex(expected));
}

// The text of the MarshalError a reader threw, or "" when it threw nothing.
template <typename T> std::string readThrows(const std::string& bytes) {
    try {
        decoded<T>(bytes);
    } catch (const TransCommonV3::MarshalError& e) {
        return e.what();
    }
    return "";
}

}  // namespace test
}  // namespace nimbra
