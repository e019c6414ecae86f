#pragma once
// The eBPF implementation of the live process source: programs on the
// scheduler's fork, exec and exit tracepoints and on the connect system call,
// writing into one ring buffer.

#include <chrono>
#include <memory>
#include <string>

#include "platform/process_events.h"

namespace bastrel::platform::linux_impl {

// When records keep coming (several reads in a row took some, each soon after
// the last), a waiting read() lets the next ones gather this long before it
// takes them, so that a busy host wakes the reader once per batch and not
// once per exec or connect. On a quiet host, and for a single burst, records
// are taken as soon as they come; wake() ends any wait.
inline constexpr std::chrono::milliseconds BATCH_GATHER{8};

// Loads the programs (nothing attached yet). Null, with the reason, when this
// host cannot run them (not privileged, no kernel type information, a
// verifier refusal).
std::unique_ptr<ProcessEventSource> open_bpf_process_events(std::string* reason);

}  // namespace bastrel::platform::linux_impl
