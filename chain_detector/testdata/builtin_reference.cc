// The chain library as it was written in C++ before it became
// chains/builtin.yaml, kept for one purpose: the test that the YAML states
// every chain exactly (every field, every pattern byte for byte).

#include "chain_detector/testdata/builtin_reference.h"

#include "chain_detector/chains.h"

namespace bastrel::detector::testdata {
namespace {

constexpr char EXECUTION_ORDERING[] = "execution_ordering";
constexpr char CAPABILITY_ACQUISITION[] = "capability_acquisition";
constexpr char TRUST_FLOW[] = "trust_flow";
constexpr char PROVENANCE[] = "provenance";

// The shell that a package manager of the npm family runs lifecycle scripts
// in, and those package managers.
constexpr std::string_view LIFECYCLE_SHELL = "^(sh|bash|dash)$";
// Anchored at both ends like LIFECYCLE_SHELL, so only whole names fit: `npm` does, `npm-check`
// does not.
constexpr std::string_view NPM_FAMILY = "^(npm|npx|yarn|pnpm|corepack)$";

// The six package-registry credential files: npm, PyPI, Cargo, RubyGems,
// Docker and the container tools' auth file.
constexpr std::string_view REGISTRY_CREDENTIAL_PATHS =
    "/\\.npmrc$|/\\.pypirc$|/\\.cargo/credentials|/\\.gem/credentials|/\\.docker/config\\.json"
    "|/\\.config/containers/auth\\.json";

// Has no anchors, since the path may stand anywhere in a command line: a search finds it in `cat
// /proc/4711/environ`, but not in `/proc/net/environ`, as the middle part has to be `self` or
// digits.
constexpr std::string_view PROCFS_ENVIRON = "/proc/(?:self|\\d+)/environ";

// The conversion from string_view to std::string is explicit, so a pattern constant assigned
// straight to an optional string would not compile. A field that a step leaves out keeps the
// default ChainStep gives it.
std::optional<std::string> pat(std::string_view p) { return std::string(p); }

// A name that contains an ML marker anywhere or is wholly a web server's name.
std::optional<std::string> ml_or_web() {
  // Alternation binds weakest in a regular expression, so the halves need no brackets: `a|b`
  // joined with `^(x|y)$` gives `a|b|^(x|y)$`, where the anchors hold for the last branch alone.
  // The order of the halves counts, because patterns are compared byte for byte.
  return std::string(ML_NODE_PROCS) + "|" + std::string(WEB_SERVER_PROCS);
}

// Arguments go by position and numbers convert silently, so swapping two would still compile:
// opts(4, 0.9, 120.0) means phase 4, weight 0.9 and a window of 120 seconds. Any other option
// keeps its default.
ChainOptions opts(int phase, double weight, double window) {
  ChainOptions o;
  o.time_window_seconds = window;
  o.phase = phase;
  o.severity_weight = weight;
  return o;
}

// Step 0 of both install_hook chains, to which their second step refers by
// lineage_must_match_step. A change here alters both chains, so both YAML entries have to follow.
ChainStep lifecycle_shell_step() {
  return ChainStep{
      .event_type = EventType::PROCESS_SPAWN,
      .process_match = pat(LIFECYCLE_SHELL),
      .parent_name_match = pat(NPM_FAMILY),
      .label = "shell spawned by package-manager as lifecycle script runner",
  };
}

}  // namespace

// Builds the list anew on each call, in the order of the emplace_back calls. Each call gives by
// position an identifier, a title, a description, a category, a severity, the steps and the
// options. The steps spell out their vector type because emplace_back cannot deduce one from a
// bare braced list. Where one step refers to another, steps are counted from 0.
std::vector<ChainDefinition> reference_library() {
  std::vector<ChainDefinition> chains;
  // One slot for each chain below. The number only spares reallocations: with one chain more the
  // vector would grow by itself.
  chains.reserve(21);

  // The execution may come 0 to 120 seconds after the connection, and the window has the same
  // length: 90 seconds later fits, 130 does not. Neither step sets must_be_same_lineage to false,
  // as the chain is about one process family.
  chains.emplace_back(
      "download_then_execute", "Download → Execute from drop dir",
      "A process family connects out and then runs a file from a temporary or cache "
      "directory: fetch-and-run seen without a filesystem watcher.",
      EXECUTION_ORDERING, SEVERITY_CRITICAL,
      std::vector<ChainStep>{
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .label = "outbound network from process",
          },
          {
              .event_type = EventType::FILE_EXECUTE,
              .path_match = pat(DROP_DIRS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 120.0,
              .label = "execute file from drop directory",
          },
      },
      opts(4, 0.9, 120.0));

  // The two delays of at most 60 seconds add up to the window of 120. The write is free of the
  // lineage rule, so another process may write the file. The last step ties the ends together:
  // path_must_match_step = 1 asks for the path of the write, lineage_must_match_step = 0 for the
  // family of the connection. Without the path rule, running some other file from a drop directory
  // would do as well.
  chains.emplace_back(
      "download_write_delay_execute", "Download → Write → Execute",
      "An outbound connection, a file written into a drop directory, and that same file "
      "executed by the connecting process's family: the generic trace of post-exploitation "
      "after remote code execution.",
      EXECUTION_ORDERING, SEVERITY_CRITICAL,
      std::vector<ChainStep>{
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .label = "outbound network from process",
          },
          {
              .event_type = EventType::FILE_WRITE,
              .path_match = pat(DROP_DIRS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 60.0,
              .must_be_same_lineage = false,
              .label = "write to drop directory",
          },
          {
              .event_type = EventType::FILE_EXECUTE,
              .path_match = pat(DROP_DIRS),
              .path_must_match_step = 1,
              .lineage_must_match_step = 0,
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 60.0,
              .label = "execute dropped file",
          },
      },
      opts(4, 0.95, 120.0));

  // The outer braces make the vector, the inner ones its single step. The event belongs to the new
  // shell, so the server is matched as the parent. With no later step or repetition to wait for,
  // the window is 5 seconds, as in the other one-step chains without a repeat count.
  chains.emplace_back(
      "web_server_spawns_shell", "Web server spawned a shell",
      "A web server started a shell or script interpreter: the earliest trace of code "
      "execution inside the server.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{{
          .event_type = EventType::PROCESS_SPAWN,
          .process_match = pat(SHELL_INTERPRETERS),
          .parent_name_match = pat(WEB_SERVER_PROCS),
          .must_be_same_lineage = false,
          .label = "shell spawned by web server",
      }},
      opts(1, 0.9, 5.0));

  // No remote_ip_not_match here, unlike in the download chains: a connection to an internal
  // address counts too, because a tokenizer has no need of either.
  chains.emplace_back(
      "tokenizer_outbound_network", "Tokenizer opened outbound network",
      "A tokenizer, which only works on local text, opened a network connection: code is "
      "running beyond its role, for instance code shipped with a model.",
      CAPABILITY_ACQUISITION, SEVERITY_HIGH,
      std::vector<ChainStep>{{
          .event_type = EventType::NETWORK_CONNECT,
          .process_match = pat(TOKENIZER_PROCS),
          .must_be_same_lineage = false,
          .label = "tokenizer outbound network",
      }},
      opts(5, 0.75, 5.0));

  // Of the kinds a Connection can have, `tcp`, `udp` and `raw`, the anchored pattern fits `raw`
  // alone, so ordinary training traffic does not complete the chain.
  chains.emplace_back(
      "training_worker_raw_socket", "Training worker opened raw socket",
      "A training process opened a raw socket, outside the transport that distributed "
      "training declares.",
      TRUST_FLOW, SEVERITY_HIGH,
      std::vector<ChainStep>{{
          .event_type = EventType::NETWORK_CONNECT,
          .process_match = pat(TRAINING_PROCS),
          .extra_match = std::map<std::string, std::string>{{"socket_kind", "^raw$"}},
          .must_be_same_lineage = false,
          .label = "training worker raw socket",
      }},
      opts(6, 0.8, 5.0));

  // The touch is expressed as a FILE_WRITE event that has to fit twice, by process name and by
  // path. The later credential chains leave the process open and ask for a connection afterwards
  // instead.
  chains.emplace_back(
      "inference_node_ssh_access", "ML node accessed credentials",
      "A model-serving or training process touched SSH keys, cloud credentials or secret "
      "mounts: credential theft or preparation for lateral movement.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{{
          .event_type = EventType::FILE_WRITE,
          .process_match = pat(ML_NODE_PROCS),
          .path_match = pat(SENSITIVE_CREDENTIAL_PATHS),
          .must_be_same_lineage = false,
          .label = "ML process touched credential path",
      }},
      opts(3, 0.85, 5.0));

  chains.emplace_back(
      "checkpoint_dropped_in_temp", "Model checkpoint staged in temp directory",
      "A model checkpoint was written into a temporary directory: a substitute model staged "
      "before it replaces the deployed one.",
      PROVENANCE, SEVERITY_HIGH,
      std::vector<ChainStep>{{
          .event_type = EventType::FILE_WRITE,
          .path_match = pat(DROPPED_CHECKPOINT_PATHS),
          .must_be_same_lineage = false,
          .label = "checkpoint file dropped in temp directory",
      }},
      opts(4, 0.7, 5.0));

  // min_repeat_count = 10 turns a single step into a count: ten spawns inside 60 seconds, one
  // every 6 seconds on average, make a storm, while nine do not.
  chains.emplace_back(
      "worker_respawn_storm", "Server worker respawn storm",
      "Ten workers spawned by a forking server within a minute, where a healthy pool is "
      "stable: brute force against address-space randomisation, denial of service or failing "
      "memory-corruption attempts.",
      EXECUTION_ORDERING, SEVERITY_HIGH,
      std::vector<ChainStep>{{
          .event_type = EventType::PROCESS_SPAWN,
          .parent_name_match = pat(FORKING_SERVER_PROCS),
          .must_be_same_lineage = false,
          .label = "worker spawned by forking server",
          .min_repeat_count = 10,
      }},
      opts(0, 0.6, 60.0));

  chains.emplace_back(
      "ml_worker_respawn_storm", "ML orchestrator worker respawn storm",
      "Ten workers spawned by an ML launcher within a minute, where workers normally live "
      "long: poisoned checkpoints or an attacked transport.",
      EXECUTION_ORDERING, SEVERITY_HIGH,
      std::vector<ChainStep>{{
          .event_type = EventType::PROCESS_SPAWN,
          .parent_name_match = pat(ML_ORCHESTRATOR_PROCS),
          .must_be_same_lineage = false,
          .label = "worker spawned by ML orchestrator",
          .min_repeat_count = 10,
      }},
      opts(0, 0.6, 60.0));

  chains.emplace_back("ml_process_spawns_shell", "ML process spawned a shell",
                      "A model-serving or training process started a shell or script interpreter.",
                      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
                      std::vector<ChainStep>{{
                          .event_type = EventType::PROCESS_SPAWN,
                          .process_match = pat(SHELL_INTERPRETERS),
                          .parent_name_match = pat(ML_NODE_PROCS),
                          .must_be_same_lineage = false,
                          .label = "shell spawned by ML process",
                      }},
                      opts(1, 0.9, 5.0));

  // The writer is the process of the event itself, so ml_or_web() goes into process_match here. In
  // the next two chains it goes into parent_name_match, since there the event belongs to the new
  // child.
  chains.emplace_back(
      "persistence_path_write", "Non-admin process wrote to persistence path",
      "A web server or ML process wrote into a system persistence location: cron, systemd, "
      "init scripts, launch agents or shell start-up files.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{{
          .event_type = EventType::FILE_WRITE,
          .process_match = ml_or_web(),
          .path_match = pat(PERSISTENCE_PATHS),
          .must_be_same_lineage = false,
          .label = "write to persistence path by restricted process",
      }},
      opts(2, 0.85, 5.0));

  chains.emplace_back(
      "server_initiates_ssh", "Server or ML process initiated SSH",
      "A web server or ML process started an SSH client: lateral movement from a serving "
      "host.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{{
          .event_type = EventType::PROCESS_SPAWN,
          .process_match = pat(SSH_CLIENT_PROCS),
          .parent_name_match = ml_or_web(),
          .must_be_same_lineage = false,
          .label = "SSH spawned by restricted process",
      }},
      opts(3, 0.9, 5.0));

  // No field tells an install at start-up from a later one, so both complete the chain; its weight
  // is 0.7, against 0.9 for server_initiates_ssh.
  chains.emplace_back(
      "runtime_package_install", "Serving process invoked package manager",
      "A serving process (ML or web) started a package manager at run time; installs at "
      "start-up can be legitimate, hence high rather than critical.",
      CAPABILITY_ACQUISITION, SEVERITY_HIGH,
      std::vector<ChainStep>{{
          .event_type = EventType::PROCESS_SPAWN,
          .process_match = pat(PACKAGE_MANAGER_PROCS),
          .parent_name_match = ml_or_web(),
          .must_be_same_lineage = false,
          .label = "package manager spawned by serving process",
      }},
      opts(4, 0.7, 5.0));

  // Judged by the command line alone, whatever the program or its parent is called, so a renamed
  // shell still fits if its arguments do.
  chains.emplace_back(
      "reverse_shell_connection", "Reverse shell detected",
      "A process was started with a reverse-shell command line: a shell redirected to a "
      "network device, a relay that executes a program, or a script that connects a socket.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{{
          .event_type = EventType::PROCESS_SPAWN,
          .cmdline_match = pat(REVERSE_SHELL_ARGS),
          .must_be_same_lineage = false,
          .label = "reverse shell arguments detected",
      }},
      opts(6, 0.95, 5.0));

  // The file comes first, the connection 0 to 300 seconds later. Neither step requires a shared
  // lineage, so one process may touch the file and another send. The destination has to lie
  // outside the internal networks and have a host name that fits the C2 pattern.
  chains.emplace_back(
      "credential_read_c2_egress", "Credential access → known C2 exfil channel",
      "A credential file was touched, then a connection went to a disposable exfiltration or "
      "command service: the steal-and-post pattern of supply-chain worms.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{
          {
              .event_type = EventType::FILE_WRITE,
              .path_match = pat(CREDENTIAL_PATHS_EXPANDED),
              .must_be_same_lineage = false,
              .label = "credential file accessed",
          },
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .dns_host_match = pat(C2_EGRESS_DOMAINS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 300.0,
              .must_be_same_lineage = false,
              .label = "outbound to known C2/exfil channel",
          },
      },
      opts(5, 0.95, 300.0));

  // Shares its first step with credential_read_c2_egress, but has no host pattern and a shorter
  // window. An external connection to a C2 host 100 seconds after the touch fits both chains;
  // after 200 seconds it fits the C2 chain alone, since 200 exceeds 120 but not 300.
  chains.emplace_back(
      "credential_read_any_egress", "Credential access → external network",
      "A credential file was touched, then a connection went to an external host. Ordinary "
      "tools do the same; only the destination tells them apart.",
      CAPABILITY_ACQUISITION, SEVERITY_HIGH,
      std::vector<ChainStep>{
          {
              .event_type = EventType::FILE_WRITE,
              .path_match = pat(CREDENTIAL_PATHS_EXPANDED),
              .must_be_same_lineage = false,
              .label = "credential file accessed",
          },
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 120.0,
              .must_be_same_lineage = false,
              .label = "outbound to external host",
          },
      },
      opts(5, 0.65, 120.0));

  // The `.npmrc` pattern ends in `$`, while the `.cargo/credentials` one does not and so takes in
  // `credentials.toml` too. Touching `.npmrc` and connecting 150 seconds later fits here, within
  // 180 seconds, but would be too late for the 120 of credential_read_any_egress.
  chains.emplace_back(
      "registry_cred_then_publish", "Package registry credential → external network",
      "A package-registry credential was touched, then external traffic followed: how a "
      "package worm takes a publishing token to push trojaned releases.",
      TRUST_FLOW, SEVERITY_CRITICAL,
      std::vector<ChainStep>{
          {
              .event_type = EventType::FILE_WRITE,
              .path_match = pat(REGISTRY_CREDENTIAL_PATHS),
              .must_be_same_lineage = false,
              .label = "package registry credential accessed",
          },
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 180.0,
              .must_be_same_lineage = false,
              .label = "outbound network after registry cred access",
          },
      },
      opts(5, 0.85, 180.0));

  // The order is fetch, then write up to 300 seconds later; a write followed by a fetch is not
  // this chain. Lineage is off in both steps, so the two may come from unrelated processes.
  chains.emplace_back(
      "untrusted_fetch_to_skillstore_write",
      "External fetch → durable skill/instruction-store write",
      "External content was fetched, then an AI assistant's durable skill or instruction "
      "store was written, which later runs trust. Research followed by saving looks the same: "
      "a watch, not a verdict.",
      PROVENANCE, SEVERITY_MEDIUM,
      std::vector<ChainStep>{
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .must_be_same_lineage = false,
              .label = "outbound fetch of external content (read_url/web_search)",
          },
          {
              .event_type = EventType::FILE_WRITE,
              .path_match = pat(SKILL_STORE_PATHS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 300.0,
              .must_be_same_lineage = false,
              .label = "write to durable skill/instruction store",
          },
      },
      opts(2, 0.6, 300.0));

  // lineage_must_match_step = 0 binds the connection to the install shell of the first step, so a
  // GitHub connection that an unrelated program makes during the install does not count.
  chains.emplace_back(
      "install_hook_github_egress", "Package-install lifecycle script → GitHub egress",
      "The install-script shell of an npm-family package manager, or its process family, "
      "connected to GitHub: how a trojaned dependency leaks data through the victim's token. "
      "Benign install-time downloads look alike.",
      TRUST_FLOW, SEVERITY_MEDIUM,
      std::vector<ChainStep>{
          lifecycle_shell_step(),
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .dns_host_match = pat(GITHUB_HOSTS),
              .lineage_must_match_step = 0,
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 120.0,
              .label = "outbound to GitHub from install-script lineage",
          },
      },
      opts(5, 0.55, 120.0));

  // Has the same steps and timing as install_hook_github_egress except for the host pattern, which
  // asks for the API host. That raises the severity from medium to critical and the weight from
  // 0.55 to 0.95.
  chains.emplace_back(
      "install_hook_github_api_egress",
      "Package-install lifecycle script → GitHub API write endpoint",
      "The install-script family of an npm-family package manager talked to GitHub's API "
      "host, which no installation needs: a worm committing through a stolen token to spread.",
      TRUST_FLOW, SEVERITY_CRITICAL,
      std::vector<ChainStep>{
          lifecycle_shell_step(),
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .dns_host_match = pat(GITHUB_API_HOST),
              .lineage_must_match_step = 0,
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 120.0,
              .label = "install-script lineage contacts GitHub API write endpoint",
          },
      },
      opts(5, 0.95, 120.0));

  // The first step sees the path on a command line, not the reading itself, so `cat
  // /proc/4711/environ` fits as soon as it is spawned. The second step sets must_be_same_lineage
  // to false, so a different process may make the connection within the 120 seconds.
  chains.emplace_back(
      "procfs_environ_harvest_egress", "Process environment harvest → external network",
      "A process was started with a procfs environment file on its command line, then "
      "external traffic followed: secrets harvested from process environments and sent out.",
      CAPABILITY_ACQUISITION, SEVERITY_CRITICAL,
      std::vector<ChainStep>{
          {
              .event_type = EventType::PROCESS_SPAWN,
              .cmdline_match = pat(PROCFS_ENVIRON),
              .label = "process spawned reading procfs environ",
          },
          {
              .event_type = EventType::NETWORK_CONNECT,
              .remote_ip_not_match = pat(INTERNAL_NETWORK_HOSTS),
              .min_delay_seconds = 0.0,
              .max_delay_seconds = 120.0,
              .must_be_same_lineage = false,
              .label = "outbound to external host after environ harvest",
          },
      },
      opts(5, 0.9, 120.0));

  return chains;
}

}  // namespace bastrel::detector::testdata
