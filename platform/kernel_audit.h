#pragma once
// Whether the operating system has the kernel audit subsystem: rules set
// with auditctl, records written to the audit log by the audit daemon. Only
// Linux has it; the answer is fixed when the program is built.

namespace bastrel::platform {

constexpr bool kernel_audit_supported() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

}  // namespace bastrel::platform
