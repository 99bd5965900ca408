#pragma once
// The AP's compressed push stream: one LZ4 streaming decoder for the process, writing into a
// ring whose last 64 KiB stay as the dictionary of the next block. The session layer creates it
// at the first login that turns compression on; the AP link decodes with it and starts it afresh
// for every connection that becomes active (the AP's compressor starts anew per connection).
// SDK thread only.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbra {
namespace svc {

class Lz4StreamDecoder {
public:
    static constexpr std::size_t kRingSize = 0x50000;
    static constexpr std::size_t kWrapPoint = 0x40000;
    static constexpr int kMaxBlock = 65536;
    // A decoded block shorter than a packet header cannot be a packet.
    static constexpr int kMinBlock = 10;

    static Lz4StreamDecoder& shared();

    Lz4StreamDecoder();
    ~Lz4StreamDecoder();
    Lz4StreamDecoder(const Lz4StreamDecoder&) = delete;
    Lz4StreamDecoder& operator=(const Lz4StreamDecoder&) = delete;

    // Creates the decoder once (position 0); later calls change nothing.
    void create();
    bool initialised() const { return m_initialised; }
    // Forgets the dictionary and starts writing at position 0 again, if created.
    void restart();
    // Decodes one block; the output stays valid until the next decode. False when not
    // created, when the block does not decode, or when it decodes to fewer than kMinBlock bytes.
    bool decode(const char* data, std::size_t size, const char** out, std::size_t* outSize);
    std::size_t position() const { return m_position; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::unique_ptr<char[]> m_ring;
    std::size_t m_position = 0;
    bool m_initialised = false;
};

}  // namespace svc
}  // namespace nimbra
