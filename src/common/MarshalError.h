#pragma once
// The one exception of the throwing marshalling views (UnpackView, VSMarshallable, PackView): a
// read past the end of its data or of a TLV element, a malformed TLV section, or a field too big
// to write. A plain value, thrown and caught on the decoding thread.
#include <cstdint>
#include <exception>

namespace TransCommonV3 {

class MarshalError : public std::exception {
public:
    // `text` is a string literal, shown as it is in close reasons and log lines; it outlives the
    // exception, so a catcher may keep what() (and throwing allocates nothing). `packError` is
    // the Pack error code a packet builder records for a write that threw; 0 for a read.
    explicit MarshalError(const char* text, uint8_t packError = 0) noexcept : m_text(text), m_packError(packError) {}

    const char* what() const noexcept override { return m_text; }
    uint8_t packError() const noexcept { return m_packError; }

private:
    const char* m_text;
    uint8_t m_packError;
};

}  // namespace TransCommonV3
