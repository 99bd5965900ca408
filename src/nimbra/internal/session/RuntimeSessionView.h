#pragma once
// The runtime's side of the session view: the service facade and the record builders read the
// process's runtime and platform adapter through it. The runtime's source installs it as the
// default view while the library loads. It holds no state; safe from any thread.
#include "nimbra/internal/core/SessionView.h"

namespace nimbra {
namespace svc {

// The process's runtime view; never destroyed.
SessionView* runtimeSessionView();

}  // namespace svc
}  // namespace nimbra
