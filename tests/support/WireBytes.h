#pragma once
// Helpers for byte-exact wire tests: expected bytes are written out by hand as hex text.
#include <string>

#include "common/Marshallable.h"

namespace nimbra_test {

// "0a 00 ff" (spaces, newlines and '|' ignored) to raw bytes.
std::string hexBytes(const char* text);
// Raw bytes as "0a 00 ff", for readable failure messages.
std::string toHex(const std::string& bytes);
// The bytes a message's marshal writes into a fresh buffer.
std::string marshalled(const TransCommonV3::Marshallable& message);
// Little-endian field helpers for building inputs in tests.
std::string le16(unsigned value);
std::string le32(unsigned long value);

}  // namespace nimbra_test
