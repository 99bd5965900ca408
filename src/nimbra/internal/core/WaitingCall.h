#pragma once
// The rule every operation that waits for the SDK thread applies before anything else, the
// entry functions of nimbra::svc and the service facade's host operations alike. Such a call is
// refused on the SDK thread itself, whatever library callback (delegate, completion, token
// provider, listener, analytics proxy, log sink) made it, and inside a host log sink on any
// thread, whose line may come from code that holds the library's locks or that the SDK thread
// waits for. The check takes no lock. Safe from any thread.
namespace nimbra {

// "Nimbra调度是串行化的，不应该在工作队列中重入SYNC": the SDK thread's work is serial and a waiting
// call must not be re-entered from it.
extern const char* const kReentrantWaitingCall;

// Safe from any thread. True when a waiting call made here must throw NimbraException at once.
bool waitingCallRefusedHere();

// Safe from any thread. Throws NimbraException(file, line, function, kReentrantWaitingCall) when
// waitingCallRefusedHere().
void refuseWaitingCallHere(const char* file, int line, const char* function);

}  // namespace nimbra
