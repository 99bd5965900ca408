#pragma once
// The slow resolver of the unload test: a resolution of the one slow host name waits until the
// host releases it, then fails as a name that does not exist would; every other name goes to the
// system. Called by the platform backends' replacement of the resolver, on any thread.
namespace unloadtest {

// The name whose resolutions wait. It is "localhost", so that a resolution the replacement
// missed is answered on the machine and never asks a name server.
constexpr const char* kSlowHost = "localhost";

// True when `host` is the slow name: the call has waited until release() (or a bound of a
// minute, so that nothing hangs for good) and the resolution is to fail.
bool holdIfSlow(const char* host);
// Resolutions of the slow name that have begun to wait.
int held();
void release();

}  // namespace unloadtest
