#pragma once
// Base of every versioned message: its body travels behind a u32 header holding the version
// (top 4 bits) and the body length (low 28 bits). A reader resumes exactly one body length after
// the header, so a newer peer may append fields that this reader skips.
#include <cstddef>
#include <cstdint>

#include "common/Marshallable.h"
#include "common/PackView.h"
#include "common/UnpackView.h"

namespace TransCommonV3 {

class VSMarshallable : public Marshallable {
public:
    static constexpr uint32_t kMaxBodyLength = 0x0FFFFFFF;

    // Wrap the Pack or Unpack in a view and write or read header and body.
    void marshal(Pack& pack) const override;
    void unmarshal(const Unpack& unpack) override;

    // The body fields of the message.
    virtual void vsMarshal(PackView& pack) const = 0;
    virtual void vsUnmarshal(UnpackView& unpack) = 0;

    // Header around vsMarshal / vsUnmarshal. The body is read through a reader limited to the
    // body length, so optional trailing fields end where the body ends even when more fields of
    // an enclosing message follow. Throws "pop_uint32: not enough data" for a short header and
    // "VS: not enough data" when the body length exceeds the bytes that remain.
    virtual void viewMarshal(PackView& pack) const;
    virtual void viewUnmarshal(UnpackView& unpack);

    uint8_t vsVersion() const { return m_version; }
    void setVsVersion(uint8_t version) { m_version = version; }
    // Input bytes after the body, as seen by the last read.
    uint32_t bytesBeyondBody() const { return m_bytesBeyondBody; }

private:
    uint8_t m_version = 0;
    uint32_t m_bytesBeyondBody = 0;
};

}  // namespace TransCommonV3
