#pragma once
// Reads the library's log lines the way a developer would when a connection is slow or failing:
// the steps of one start-up (name resolution, LBS requests and answers, each racing connection,
// key exchange, login) with when each happened and how long it took, and a few figures.
#include <string>
#include <vector>

#include "HostJournal.h"

namespace sample {

// Prints the steps between fromMs and toMs (times since the host started).
void printStartupTrace(const std::vector<LogLine>& lines, double fromMs, double toMs);
// Heartbeat round trips reported by the library, in milliseconds, in order.
std::vector<double> heartbeatRtts(const std::vector<LogLine>& lines);
// The endpoint of the connection that won the race, as the library logged it; empty when none.
std::string accessPointFromLog(const std::vector<LogLine>& lines);

}  // namespace sample
