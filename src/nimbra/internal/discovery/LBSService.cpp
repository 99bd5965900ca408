/*
 * Publishes the current service through one atomic pointer: the release store makes the finished
 * object visible to acquire loads.
 */
#include "nimbra/internal/discovery/LBSService.h"

#include <atomic>

namespace nimbra {
namespace {
std::atomic<LBSService*> g_service{nullptr};
}  // namespace

LBSService* LBSService::instance() { return g_service.load(std::memory_order_acquire); }
void LBSService::setInstance(LBSService* service) { g_service.store(service, std::memory_order_release); }

}  // namespace nimbra
