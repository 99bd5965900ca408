/*
 * Keeps two process-wide pointers, null until published and never freed here.
 */
#include "nimbra/internal/session/ServiceFacade.h"

#include <atomic>

namespace nimbra {
namespace svc {
namespace {
std::atomic<RkService*> g_service{nullptr};
std::atomic<Delegate*> g_delegate{nullptr};
}  // namespace

RkService* serviceFacade() { return g_service.load(std::memory_order_acquire); }
Delegate* serviceFacadeDelegate() { return g_delegate.load(std::memory_order_acquire); }

void setServiceFacade(RkService* service, Delegate* delegatePart) {
    // Stored before the service, so a thread that acquires the new service pointer also sees this
    // delegate.
    g_delegate.store(delegatePart, std::memory_order_release);
    g_service.store(service, std::memory_order_release);
}

}  // namespace svc
}  // namespace nimbra
