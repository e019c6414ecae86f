/*
 * Chooses where live process events come from. BPF is tried first unless the connector was
 * requested, and the connector also stands in when BPF fails and was not insisted on.
 */
#include "platform/process_events.h"

#include "platform/linux/bpf_process_events.h"
#include "platform/linux/proc_connector_events.h"

namespace bastrel::platform {

OpenedProcessEvents open_process_events(LiveSourceChoice choice) {
  OpenedProcessEvents out;
  std::string bpf_reason;
  if (choice != LiveSourceChoice::kProcConnector) {
    out.source = linux_impl::open_bpf_process_events(&bpf_reason);
    if (out.source || choice == LiveSourceChoice::kEbpf) {
      out.reason = bpf_reason;
      return out;
    }
  }
  std::string connector_reason;
  out.source = linux_impl::open_proc_connector_events(&connector_reason);
  if (!out.source) {
    // Both reasons are kept, BPF's first, when both sources failed.
    out.reason = bpf_reason.empty() ? connector_reason : bpf_reason + "; " + connector_reason;
  }
  return out;
}

}  // namespace bastrel::platform
