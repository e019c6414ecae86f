// The /proc readers' text parsers: the stat line (parse_stat), the status
// file's real user id (parse_real_uid), the command line (split_cmdline,
// process_name) and the socket tables (parse_net_table, to_socket_info) for
// each table under /proc/net. No real /proc file is read:
// the input is each file's text, and also the raw material of well-formed
// lines the target builds itself.
//
// Checks beyond "no crash":
// - a stat line gives the name between its first "(" and last ")"; a line
//   built around any name gives back that name, state, parent and start time;
// - a status file's uid is the number after the first "Uid:" at a line
//   start; a status file built around any name gives back the chosen uid;
// - command-line arguments joined again with the separator they were split
//   at give the text back (less one final NUL);
// - a process name is the kernel's name, or a longer base name of argv[0]
//   that begins with a cut kernel name;
// - a socket table parsed whole gives what its lines parsed one at a time
//   give; a table built from chosen addresses, ports and inodes gives them
//   back; a socket's remote address text reads back to its bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "platform/linux/proc_files.h"
#include "platform/process_table.h"

namespace {

namespace fuzz = bastrel::fuzz;
namespace linux_impl = bastrel::platform::linux_impl;
using bastrel::platform::SocketFamily;
using linux_impl::RawSocket;

void check_stat(std::string_view text) {
  linux_impl::StatFields fields;
  const int last = linux_impl::parse_stat(text, fields);
  if (last == 0) return;
  FUZZ_CHECK(last >= 2 && last <= 22);
  const std::size_t lp = text.find('(');
  const std::size_t rp = text.rfind(')');
  FUZZ_CHECK(fields.comm == text.substr(lp + 1, rp - lp - 1));
}

// A stat line as the kernel writes it, around `comm`.
void check_built_stat(std::string_view comm, std::uint32_t ppid, std::uint64_t start) {
  std::string line = "4242 (";
  line.append(comm);
  line.append(") S ");
  line.append(std::to_string(ppid));
  for (int field = 5; field < 22; ++field) {
    line.push_back(' ');
    line.append(std::to_string(field));
  }
  line.push_back(' ');
  line.append(std::to_string(start));
  line.append(" 18446744073709551615 77 0 0\n");
  linux_impl::StatFields fields;
  FUZZ_CHECK(linux_impl::parse_stat(line, fields) == 22);
  FUZZ_CHECK(fields.comm == comm);
  FUZZ_CHECK(fields.state == 'S');
  FUZZ_CHECK(fields.ppid == static_cast<int>(ppid));
  FUZZ_CHECK(fields.start_ticks == start);
}

void check_status(std::string_view text) {
  std::uint32_t uid = 0;
  const bool found = linux_impl::parse_real_uid(text, uid);
  const std::size_t at = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
  if (at == std::string_view::npos) {
    FUZZ_CHECK(!found);
    return;
  }
  std::string_view rest = text.substr(text.find(':', at) + 1);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  FUZZ_CHECK(found == (!rest.empty() && rest[0] >= '0' && rest[0] <= '9'));
  if (found) FUZZ_CHECK(uid == static_cast<std::uint32_t>(linux_impl::parse_u64(rest)));
}

// A status file as the kernel writes it: the name comes first, with its line
// breaks written as "\n", so no name can start a line of its own.
void check_built_status(std::string_view name, std::uint32_t uid) {
  std::string text = "Name:\t";
  for (char c : name) {
    if (c == '\n') {
      text += "\\n";
    } else {
      text.push_back(c);
    }
  }
  text += "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nUid:\t";
  for (int i = 0; i < 4; ++i) text += std::to_string(uid) + (i < 3 ? "\t" : "\n");
  text += "Gid:\t0\t0\t0\t0\n";
  std::uint32_t got = ~uid;
  FUZZ_CHECK(linux_impl::parse_real_uid(text, got));
  FUZZ_CHECK(got == uid);
}

void check_cmdline(std::string_view raw) {
  std::vector<std::string> argv;
  linux_impl::split_cmdline(raw, argv);
  if (raw.empty()) {
    FUZZ_CHECK(argv.empty());
    return;
  }
  if (raw.back() == '\0') raw.remove_suffix(1);
  const bool by_blank =
      raw.find('\0') == std::string_view::npos && raw.find(' ') != std::string_view::npos;
  std::string joined;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i != 0) joined += by_blank ? ' ' : '\0';
    joined += argv[i];
  }
  FUZZ_CHECK(joined == raw);

  // The kernel's name is any piece of the text; cut names are 15 bytes.
  for (std::string_view comm : {raw.substr(0, 15), raw.substr(0, 3), raw.substr(raw.size() / 2)}) {
    const std::string name = bastrel::platform::process_name(comm, argv);
    if (name == comm) continue;
    FUZZ_CHECK(comm.size() >= 15);
    FUZZ_CHECK(name.size() > comm.size());
    FUZZ_CHECK(name.compare(0, comm.size(), comm) == 0);
    FUZZ_CHECK(name.find('/') == std::string::npos);
  }
}

bool same(const RawSocket& a, const RawSocket& b) {
  return a.inode == b.inode && a.family == b.family && a.type == b.type &&
         a.remote_port == b.remote_port &&
         std::memcmp(a.remote_addr, b.remote_addr, sizeof a.remote_addr) == 0;
}

bool same(const std::vector<RawSocket>& a, const std::vector<RawSocket>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

void check_socket(const RawSocket& s, const linux_impl::NetTable& table) {
  FUZZ_CHECK(s.inode != 0);
  FUZZ_CHECK(s.family == table.family);
  FUZZ_CHECK(s.type == table.type);
  const bastrel::platform::SocketInfo info = linux_impl::to_socket_info(s);
  FUZZ_CHECK(info.family == s.family);
  FUZZ_CHECK(info.type == s.type);
  if (s.remote_port == 0) {
    FUZZ_CHECK(info.remote_ip.empty());
    FUZZ_CHECK(info.remote_port == 0);
    return;
  }
  FUZZ_CHECK(info.remote_port == s.remote_port);
  unsigned char addr[16] = {};
  const int af = s.family == SocketFamily::kInet ? AF_INET : AF_INET6;
  FUZZ_CHECK(::inet_pton(af, info.remote_ip.c_str(), addr) == 1);
  FUZZ_CHECK(std::memcmp(addr, s.remote_addr, af == AF_INET ? 4 : 16) == 0);
}

void check_table(std::string_view text, const linux_impl::NetTable& table) {
  std::vector<RawSocket> whole;
  linux_impl::parse_net_table(text, table, whole);
  for (const RawSocket& s : whole) check_socket(s, table);

  // The header, then each line on its own.
  const std::size_t nl = text.find('\n');
  std::vector<RawSocket> by_line;
  if (nl != std::string_view::npos) {
    const std::string header(text.substr(0, nl + 1));
    for (std::string_view line : fuzz::split_lines(text.substr(nl + 1))) {
      linux_impl::parse_net_table(header + std::string(line), table, by_line);
    }
  }
  FUZZ_CHECK(same(whole, by_line));
}

// A table written as the kernel writes it, one socket per 22 input bytes
// (address, port, inode), parsed back.
void check_built_table(std::string_view bytes, const linux_impl::NetTable& table) {
  const int words = table.family == SocketFamily::kInet ? 1 : 4;
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  std::vector<RawSocket> want;
  std::size_t line = 0;
  for (std::size_t at = 0; at + 22 <= bytes.size(); at += 22, ++line) {
    RawSocket s;
    s.family = table.family;
    s.type = table.type;
    std::memcpy(s.remote_addr, bytes.data() + at, 4 * static_cast<std::size_t>(words));
    s.remote_port = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 16]) << 8 |
                                               static_cast<unsigned char>(bytes[at + 17]));
    std::uint32_t inode = 0;
    std::memcpy(&inode, bytes.data() + at + 18, 4);
    s.inode = inode;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%4zu: ", line);
    text += buf;
    text += words == 1 ? "0100007F:1F90 " : "00000000000000000000000001000000:1F90 ";
    for (int w = 0; w < words; ++w) {
      std::uint32_t word;
      std::memcpy(&word, s.remote_addr + 4 * w, 4);
      std::snprintf(buf, sizeof buf, "%08X", word);
      text += buf;
    }
    std::snprintf(buf, sizeof buf,
                  ":%04X 01 00000000:00000000 00:00000000 00000000  1000        0 %u 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  static_cast<unsigned>(s.remote_port), static_cast<unsigned>(inode));
    text += buf;
    if (s.inode != 0) want.push_back(s);
  }
  std::vector<RawSocket> got;
  linux_impl::parse_net_table(text, table, got);
  FUZZ_CHECK(same(got, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  check_stat(text);
  std::uint32_t ppid = 0;
  std::uint64_t start = 0;
  if (size != 0) {
    std::memcpy(&ppid, data, std::min<std::size_t>(size, sizeof ppid));
    std::memcpy(&start, data, std::min<std::size_t>(size, sizeof start));
  }
  check_built_stat(text, ppid & 0x3fffff, start);
  check_status(text);
  check_built_status(text, ppid);

  check_cmdline(text);
  check_cmdline(std::string(text) + '\0');

  for (const linux_impl::NetTable& table : linux_impl::kNetTables) {
    check_table(text, table);
    check_built_table(text, table);
  }
  return 0;
}
