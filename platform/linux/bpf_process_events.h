#pragma once
// The eBPF implementation of the live process source: programs on the
// scheduler's fork, exec and exit tracepoints and on the connect system call,
// writing into one ring buffer. On a busy host a waiting read lets records
// gather briefly, so the reader wakes once per batch (see batch_pace.h).

#include <memory>
#include <string>

#include "platform/process_events.h"

namespace bastrel::platform::linux_impl {

// Loads the programs (nothing attached yet). Null, with the reason, when this
// host cannot run them (not privileged, no kernel type information, a
// verifier refusal).
std::unique_ptr<ProcessEventSource> open_bpf_process_events(std::string* reason);

}  // namespace bastrel::platform::linux_impl
