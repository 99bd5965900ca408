#pragma once
// Where the service facade plugs into the entry functions: svc::service() hands out the
// published RkService, and the first init registers the published delegate part with the
// runtime. The facade publishes both once, before the host can call init. Safe from any thread.
namespace nimbra {
class Delegate;
namespace svc {
class RkService;

RkService* serviceFacade();
Delegate* serviceFacadeDelegate();
void setServiceFacade(RkService* service, Delegate* delegatePart);

}  // namespace svc
}  // namespace nimbra
