#pragma once
// Runs the chain detector for the agent: start_chain_detector builds the
// engine over the chain library and the collector over it, and runs the
// collector's poll loop on a detached thread; stop_chain_detector stops the
// collector's sources (the audit rules go, the kernel-side programs detach,
// the file marks are removed) when the agent stops.
//
// The engine and the collector are never destroyed and the poll thread is
// never joined: they end with the process, so whatever the thread uses stays
// valid however late it leaves its loop.
//
// Thread-safe: detectors may be started and stopped from any thread.

#include <chrono>
#include <filesystem>
#include <vector>

#include "chain_detector/collector.h"

namespace bastrel::agent {

// Starts the chain detector in two guarded phases (load the chain library and
// the chain files of `chain_paths`; build the engine and the collector and
// start the poll thread) and logs "Chain detector running (N chains)", N
// counting the chains left after disabling, or one of the two warnings of a
// detector that is unavailable or failed to start. A refused chain file is
// logged (one ERROR line) and left out; the rest runs. Files that users other
// than root or the agent's own could change are refused. `options` are the
// collector's; its match callback is replaced by `on_match`. Returns the
// running collector, or null when the detector did not start.
detector::OSEventCollector* start_chain_detector(
    detector::MatchCallback on_match, detector::CollectorOptions options = {},
    const std::vector<std::filesystem::path>& chain_paths = {});

// How long a stop waits for a detector still starting to have started its
// sources (which it would otherwise start after the stop), and then for its
// poll thread to leave its loop.
inline constexpr std::chrono::milliseconds DETECTOR_START_WAIT{2000};
inline constexpr std::chrono::milliseconds DETECTOR_EXIT_WAIT{500};

// Stops a detector that start_chain_detector returned: waits at most
// `start_wait` until its poll thread has started the sources (or has ended),
// stops the collector with no further poll, and waits at most `exit_wait` for
// the poll thread to leave its loop. Returns whether it left in time (false
// for a collector started elsewhere, which is only stopped). The sources are
// stopped on the calling thread; the poll thread stays detached. Null does
// nothing and returns true.
bool stop_chain_detector(detector::OSEventCollector* collector,
                         std::chrono::milliseconds start_wait = DETECTOR_START_WAIT,
                         std::chrono::milliseconds exit_wait = DETECTOR_EXIT_WAIT);

}  // namespace bastrel::agent
