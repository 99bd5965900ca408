#include "common/SockBuffer.h"

#include <atomic>

namespace TransCommonV3 {
namespace {
// Two shared scratch areas, handed out in turn; the pass-through filter never writes them.
char g_scratch[2][4096];
std::atomic<unsigned> g_nextScratch{0};
}  // namespace

RC4Filter::RC4Filter() : m_scratch(g_scratch[g_nextScratch.fetch_add(1) & 1u]) { (void)m_flags; }

}  // namespace TransCommonV3
