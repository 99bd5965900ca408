/*
 * Two abstract callback interfaces, each paired with a concrete subclass that overrides its one
 * pure method, so an object can be made from the subclass without writing that method.
 */
#pragma once
// Result callbacks: Completion ends every svc::login exactly once; RPCCompletion is offered to
// the host and never called by the library.
#include <cstdint>

#include "nimbra/Code.h"
#include "nimbra/Export.h"

namespace nimbra {

class NIMBRA_API Completion {
public:
    // Asked for explicitly because declaring the copy constructor removes the implicit default one
    // that derived classes need.
    Completion() = default;
    Completion(const Completion&) = default;
    Completion& operator=(const Completion&) = default;
    // Virtual so that deleting through a base pointer runs the derived destructor.
    virtual ~Completion();
    virtual void onComplete(uint64_t requestId, const Code& code) = 0;
};

class NIMBRA_API DummyCompletion : public Completion {
public:
    void onComplete(uint64_t requestId, const Code& code) override;
};

class NIMBRA_API RPCCompletion {
public:
    RPCCompletion() = default;
    RPCCompletion(const RPCCompletion&) = default;
    RPCCompletion& operator=(const RPCCompletion&) = default;
    virtual ~RPCCompletion();
    virtual void onRpcComplete(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                               uint32_t a7) = 0;
};

class NIMBRA_API DummyRPCCompletion : public RPCCompletion {
public:
    void onRpcComplete(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                       uint32_t a7) override;
};

}  // namespace nimbra
