/*
 * Decodes consecutive LZ4 blocks into a ring, each against the output before it. A create must
 * succeed first; until then restart does nothing and decode returns false.
 */
#include "nimbra/internal/link/Lz4StreamDecoder.h"

#include <lz4.h>

namespace nimbra {
namespace svc {

struct Lz4StreamDecoder::State {
    LZ4_streamDecode_t* stream = nullptr;
    ~State() {
        if (stream) LZ4_freeStreamDecode(stream);
    }
};

Lz4StreamDecoder& Lz4StreamDecoder::shared() {
    // Process-wide and never destroyed, like the other process-wide objects.
    static Lz4StreamDecoder* decoder = new Lz4StreamDecoder();
    return *decoder;
}

Lz4StreamDecoder::Lz4StreamDecoder() : m_state(new State()) {}
Lz4StreamDecoder::~Lz4StreamDecoder() = default;

void Lz4StreamDecoder::create() {
    if (m_initialised) return;
    m_state->stream = LZ4_createStreamDecode();
    // m_initialised stays false here, so a later create tries again.
    if (m_state->stream == nullptr) return;
    m_ring.reset(new char[kRingSize]);
    m_position = 0;
    m_initialised = true;
}

void Lz4StreamDecoder::restart() {
    if (!m_initialised) return;
    LZ4_setStreamDecode(m_state->stream, nullptr, 0);
    m_position = 0;
}

bool Lz4StreamDecoder::decode(const char* data, std::size_t size, const char** out, std::size_t* outSize) {
    if (!m_initialised || size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return false;
    char* target = m_ring.get() + m_position;
    // The position is below 0x40000 on entry and the output is at most 0x10000 bytes, so the write
    // ends inside the 0x50000 ring.
    const int n = LZ4_decompress_safe_continue(m_state->stream, data, target, static_cast<int>(size), kMaxBlock);
    if (n < kMinBlock) return false;
    *out = target;
    *outSize = static_cast<std::size_t>(n);
    m_position += static_cast<std::size_t>(n);
    // The last 64 KiB written start at 0x30000 or later, and the next block fills at most the
    // first 0x10000 bytes, so it cannot overwrite its own dictionary.
    if (m_position >= kWrapPoint) m_position = 0;
    return true;
}

}  // namespace svc
}  // namespace nimbra
