/*
 * Turns successive views of the process table into events. A snapshot is taken from the table,
 * diff compares it with the stored previous one, and the caller then hands it to set_previous,
 * since diff itself stores nothing. Until a first snapshot is stored, everything in the table
 * counts as new. Ancestors come from the snapshot within a diff, while table_lineage asks the
 * table afresh at each step.
 */
#include "chain_detector/poll_diff.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/process_table.h"

namespace bastrel::detector {

std::vector<std::int64_t> table_lineage(platform::ProcessTable& table, std::int64_t pid,
                                        int max_depth, std::uint64_t* start_ticks) {
  std::vector<std::int64_t> out;
  if (pid <= 0) return out;
  std::int64_t current = pid;
  // The depth limit also ends a walk that runs in a circle, such as 50 to 60 and back to 50, which
  // the self-parent check below does not catch.
  for (int i = 0; i < max_depth; ++i) {
    auto brief = table.process(static_cast<int>(current));
    // A process that cannot be read ends the walk, and the ancestors found so far are still
    // returned.
    if (!brief.ok()) break;
    if (start_ticks != nullptr && current == pid) *start_ticks = brief.value.start_ticks;
    std::int64_t ppid = brief.value.ppid;
    if (ppid == 0 || ppid == 1 || ppid == current) break;
    out.push_back(ppid);
    current = ppid;
  }
  return out;
}

PollDiff::PollDiff(platform::ProcessTable& table, const EventBuilder& builder,
                   ConnectionNaming& naming, ReportedKeys& reported)
    : table_(table), builder_(builder), naming_(naming), reported_(reported) {}

ProcessSnapshot PollDiff::take_snapshot() {
  ProcessSnapshot snapshot;
  std::vector<platform::ProcessInfo> procs = table_.snapshot();
  for (platform::ProcessInfo& p : procs) {
    ProcSnapshot entry;
    entry.pid = p.pid;
    entry.ppid = p.ppid;
    entry.exe = std::move(p.exe);
    entry.exe_state = platform::exe_state_name(p.exe_state);
    // Falls back on entry.exe, not p.exe, which was moved from just above.
    entry.name = !p.name.empty() ? std::move(p.name) : base_name(entry.exe);
    entry.cmdline = join_cmdline(p.argv);
    entry.start_ticks = p.start_ticks;
    // Counts every socket of the process, before those without a remote address are skipped and
    // duplicates dropped.
    snapshot.inet_sockets += p.sockets.size();
    for (const platform::SocketInfo& s : p.sockets) {
      if (!s.has_remote_address()) continue;
      entry.connections.push_back(Connection{socket_kind(s), s.remote_ip, s.remote_port});
    }
    // unique drops only equal neighbours, so the sort must come first. Two sockets of one kind to
    // the same address and port then give one connection.
    std::sort(entry.connections.begin(), entry.connections.end());
    entry.connections.erase(std::unique(entry.connections.begin(), entry.connections.end()),
                            entry.connections.end());
    snapshot.add(std::move(entry));
  }
  return snapshot;
}

std::vector<std::int64_t> PollDiff::lineage(std::int64_t pid, const ProcessSnapshot& snapshot,
                                            int max_depth) {
  std::vector<std::int64_t> out;
  const ProcSnapshot* entry = snapshot.find(pid);
  for (int i = 0; i < max_depth && entry != nullptr; ++i) {
    std::int64_t ppid = entry->ppid;
    if (ppid == 0 || ppid == 1 || ppid == entry->pid) break;
    // Added before the parent is looked up: if 900 has parent 850 and 850 is not in the snapshot,
    // the result is still {850}.
    out.push_back(ppid);
    entry = snapshot.find(ppid);
  }
  return out;
}

std::vector<OSEventPtr> PollDiff::diff(const ProcessSnapshot& current, double now, bool live) {
  std::vector<OSEventPtr> events;
  auto parent_name_of = [&](const ProcSnapshot& p) -> std::string {
    const ProcSnapshot* parent = current.find(p.ppid);
    return parent ? parent->name.str() : std::string();
  };
  auto claimed_spawn = [&](const ProcSnapshot& p) {
    return live && reported_.live_spawned(p.pid, p.start_ticks, now);
  };

  for (const ProcSnapshot& p : current.entries()) {
    if (prev_.contains(p.pid) || claimed_spawn(p)) continue;
    builder_.add_start_events(events, p, lineage(p.pid, current), parent_name_of(p), now);
  }

  // The new connections first, then their addresses named in one batch (so
  // that many silent addresses cost one lookup limit, not one each), then
  // their events in the same order. Named before the engine lock is taken.
  std::vector<std::pair<const ProcSnapshot*, const Connection*>> fresh;
  for (const ProcSnapshot& p : current.entries()) {
    if (p.connections.empty()) continue;
    const ProcSnapshot* before = prev_.find(p.pid);
    for (const Connection& c : p.connections) {
      if (before != nullptr && before->has_connection(c)) continue;
      // Claimed only after the check against the previous snapshot, so connections already known
      // from there make no claim.
      if (live && !reported_.claim_poll_connect(p.pid, p.start_ticks, c, now)) continue;
      // These pointers lead into `current`, which must stay unchanged until the events are built
      // below.
      fresh.emplace_back(&p, &c);
    }
  }
  if (!fresh.empty()) {
    std::vector<std::string> ips;
    ips.reserve(fresh.size());
    for (const auto& [p, c] : fresh) ips.push_back(c->ip);
    const DnsNames names = naming_.resolve_batch(ips);
    for (const auto& [p, c] : fresh) {
      events.push_back(builder_.connect_event(*p, lineage(p->pid, current), parent_name_of(*p), *c,
                                              naming_.name_for(c->ip, names), now));
    }
  }
  return events;
}

}  // namespace bastrel::detector
