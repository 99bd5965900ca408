#pragma once
// The engine's two calls into the collector sender of the statistics reports, kept behind one
// seam so the engine does not depend on how that sender is built.
namespace TransCommonV3 {
class SelectorEPoll;
}

namespace TcpTransV1 {

// At transport-thread start: the sender on the transport selector with the default collector.
bool initTalvoReport(TransCommonV3::SelectorEPoll* selector);
// Sending pauses while no transport mode runs.
void setTalvoReportPaused(bool paused);

}  // namespace TcpTransV1
