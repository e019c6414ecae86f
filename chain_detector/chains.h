#pragma once
// The chain library: the named patterns the chains speak in, and the chains.
//
// Every pattern is Python-style text, compiled through base::Regex
// case-insensitively and matched with search semantics. The collector's
// drop-directory test uses DROP_DIRS and the credential guard's path test uses
// CREDENTIAL_PATHS_EXPANDED, so each list lives here once.
//
// Everything here is immutable after start-up and may be read from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chain_detector/config.h"

namespace bastrel::detector {

// The detector's own version; the agent reports a version of its own.
inline constexpr std::string_view DETECTOR_VERSION = "0.1.0";

// ---- Process-name patterns -------------------------------------------------

inline constexpr std::string_view SHELL_INTERPRETERS =
    "^(sh|bash|zsh|dash|ash|ksh|fish|python[0-9.]*|perl|ruby|php|node|nc|ncat|socat)$";

inline constexpr std::string_view WEB_SERVER_PROCS =
    "^(nginx|apache2|httpd|caddy|lighttpd|openresty|h2o|envoy)$";

inline constexpr std::string_view TOKENIZER_PROCS =
    "(tokeniz|sentencepiece|tiktoken|huggingface.*tokenizer)";

inline constexpr std::string_view TRAINING_PROCS =
    "(train|torchrun|deepspeed|accelerate.*launch|megatron|nemo.*train)";

inline constexpr std::string_view ML_NODE_PROCS =
    "(torchserve|vllm|tgi|sglang|triton.*server|ray.*serve|ollama|train|torchrun|deepspeed|"
    "accelerate|megatron|nemo|inference|model_server|tensorrt)";

inline constexpr std::string_view FORKING_SERVER_PROCS =
    "^(nginx|apache2|httpd|caddy|lighttpd|openresty|h2o|envoy|php-fpm|gunicorn|uwsgi|unicorn|"
    "puma)$";

inline constexpr std::string_view ML_ORCHESTRATOR_PROCS =
    "(torchrun|deepspeed|accelerate|megatron|ray|nemo.*train|torchserve|vllm|tritonserver)";

inline constexpr std::string_view SSH_CLIENT_PROCS = "^(ssh|scp|sftp)$";

inline constexpr std::string_view PACKAGE_MANAGER_PROCS =
    "^(pip|pip3|npm|yarn|cargo|gem|conda|mamba)$";

// ---- Command-line pattern --------------------------------------------------

inline constexpr std::string_view REVERSE_SHELL_ARGS =
    "(/dev/tcp/|/dev/udp/|bash\\s+-i|\\bnc\\s+.*-e\\b|\\bncat\\s+.*-e\\b|socat\\s+.*exec|"
    "python.*socket.*connect|perl.*socket.*connect)";

// ---- Path patterns ---------------------------------------------------------

inline constexpr std::string_view DROP_DIRS =
    "^/(tmp|dev/shm|var/tmp|run/shm)/|/Library/Caches/|/Users/[^/]+/Library/Caches/|"
    "/AppData/Local/Temp/";

inline constexpr std::string_view DROPPED_CHECKPOINT_PATHS =
    "^/(tmp|dev/shm|var/tmp|run/shm)/.*\\.(pt|safetensors|bin|ckpt|pth|gguf|onnx|h5|tflite|pb|"
    "msgpack)$"
    "|/Library/Caches/.*\\.(pt|safetensors|bin|ckpt|pth|gguf|onnx|h5|tflite|pb|msgpack)$"
    "|/Users/[^/]+/Library/Caches/.*\\.(pt|safetensors|bin|ckpt|pth|gguf|onnx|h5|tflite|pb|"
    "msgpack)$"
    "|/AppData/Local/Temp/.*\\.(pt|safetensors|bin|ckpt|pth|gguf|onnx|h5|tflite|pb|msgpack)$";

inline constexpr std::string_view SENSITIVE_CREDENTIAL_PATHS =
    "(/\\.ssh/|/\\.aws/credentials|/\\.config/gcloud/|/\\.azure/|/etc/ssh/.*_key|/run/secrets/|"
    "/var/run/secrets/)";

inline constexpr std::string_view CREDENTIAL_PATHS_EXPANDED =
    // SSH keys
    "/\\.ssh/|/etc/ssh/.*_key"
    // cloud and infrastructure CLIs
    "|/\\.aws/(credentials|config)|/\\.azure/|/\\.config/gcloud/|/\\.kube/config|/\\.oci/config"
    "|/\\.terraform\\.d/credentials|/\\.config/doctl/|/\\.digitalocean/|/\\.linode-cli"
    // container-orchestrator secret mounts
    "|/run/secrets/|/var/run/secrets/"
    // environment and secrets files
    "|/\\.env($|\\.)|/\\.envrc$|/secrets\\.(json|ya?ml)$"
    // version-control credentials
    "|/\\.gh/hosts\\.yml|/\\.config/gh/hosts\\.yml|/\\.git-credentials|/\\.config/git/credentials"
    "|/\\.netrc$|/\\.gitconfig$|/\\.glab-cli/"
    // package-registry and build-tool credentials
    "|/\\.npmrc$|/\\.pypirc$|/\\.cargo/credentials|/\\.gem/credentials|/\\.m2/settings\\.xml"
    "|/\\.nuget/.*NuGet\\.Config"
    // container-registry credentials
    "|/\\.docker/config\\.json|/\\.config/containers/auth\\.json|/\\.helm/registry/"
    // browser profiles
    "|/Google/Chrome/.*/Cookies$|/Google/Chrome/.*/Login Data$|/google-chrome/.*/Cookies$"
    "|/BraveSoftware/|/Microsoft Edge/|/microsoft-edge/|/firefox/.*\\.default.*/cookies\\.sqlite"
    "|/Firefox/Profiles/"
    // cryptocurrency wallets
    "|/\\.electrum/wallets/|/\\.bitcoin/wallet\\.dat|/\\.dogecoin/|/\\.litecoin/|/Exodus/"
    "|/Atomic/|/Ledger Live/|/Trezor Suite/|/keystore/UTC--"
    // database clients
    "|/\\.pgpass$|/\\.my\\.cnf$|/\\.mongorc\\.js$|/\\.dbeaver-data/|/\\.snowsql/config"
    "|/\\.databricks/cfg"
    // shell histories
    "|/\\.(bash|zsh|fish)_history$|/\\.history$|PSReadLine/ConsoleHost_history\\.txt"
    // AI coding assistants
    "|/\\.cursor/|/\\.claude/|/github-copilot/hosts\\.json|/\\.aider/|/\\.continue/config\\.json"
    // chat applications
    "|/Slack/|/discord/|/TelegramDesktop/tdata/|/Signal/"
    // process environment and memory maps
    "|/proc/self/environ|/proc/\\d+/environ|/proc/self/maps|/proc/\\d+/maps";

inline constexpr std::string_view PERSISTENCE_PATHS =
    "(/etc/cron|/var/spool/cron|/etc/systemd/system/|/lib/systemd/system/|/etc/init\\.d/"
    "|/Library/LaunchAgents/|/Library/LaunchDaemons/|/Users/[^/]+/Library/LaunchAgents/"
    "|/home/[^/]+/\\.bashrc$|/home/[^/]+/\\.bash_profile$|/home/[^/]+/\\.profile$"
    "|/home/[^/]+/\\.zshrc$"
    "|/Users/[^/]+/\\.bashrc$|/Users/[^/]+/\\.bash_profile$|/Users/[^/]+/\\.profile$"
    "|/Users/[^/]+/\\.zshrc$"
    "|/root/\\.bashrc$|/root/\\.bash_profile$|/root/\\.profile$|/root/\\.zshrc$)";

inline constexpr std::string_view SKILL_STORE_PATHS =
    "/\\.vibe-trading/skills/|/skills/user/.*/SKILL\\.md$|/\\.claude/skills/.*/SKILL\\.md$"
    "|/\\.config/[^/]+/skills/.*/SKILL\\.md$|/\\.cache/[^/]+/skills/.*/SKILL\\.md$"
    "|/\\.local/share/[^/]+/skills/.*/SKILL\\.md$";

// ---- Address pattern -------------------------------------------------------

// Used only negatively: outbound steps require that it does not match.
inline constexpr std::string_view INTERNAL_NETWORK_HOSTS =
    "^(127\\.|10\\.|192\\.168\\.|172\\.(1[6-9]|2[0-9]|3[01])\\.|::1|fe80:)";

// ---- Host-name patterns ----------------------------------------------------

// Disposable exfiltration and command channels: twelve services' own host
// names (two of them with a URL path, which a bare host name never matches),
// then seven platforms whose every sub-domain counts.
inline constexpr std::string_view C2_EGRESS_DOMAINS =
    "discord\\.com/api/webhooks"
    "|discord\\.gg"
    "|webhook\\.site"
    "|requestbin\\.net"
    "|pipedream\\.(net|com)"
    "|ngrok(-free)?\\.app"
    "|ngrok\\.io"
    "|api\\.telegram\\.org/bot"
    "|pastebin\\.com"
    "|transfer\\.sh"
    "|file\\.io"
    "|0x0\\.st"
    "|.*\\.fly\\.dev"
    "|.*\\.vercel\\.app"
    "|.*\\.netlify\\.app"
    "|.*\\.workers\\.dev"
    "|.*\\.(ddns|sytes|bounceme|serveblog)\\.net"
    "|.*\\.duckdns\\.org"
    "|.*\\.no-ip\\.(com|org)";

// The code-hosting service's own domains, for the install-script chains: the
// site or its user-content domain (the name itself or any sub-domain), and
// exactly its API host.
inline constexpr std::string_view GITHUB_HOSTS =
    "(^|\\.)github\\.com$|(^|\\.)githubusercontent\\.com$";
inline constexpr std::string_view GITHUB_API_HOST = "^api\\.github\\.com$";

// The eighteen named patterns, in the order the library declares them.
struct NamedPattern {
  std::string_view name;
  std::string_view pattern;
};
inline constexpr NamedPattern NAMED_PATTERNS[] = {
    {"SHELL_INTERPRETERS", SHELL_INTERPRETERS},
    {"WEB_SERVER_PROCS", WEB_SERVER_PROCS},
    {"DROP_DIRS", DROP_DIRS},
    {"TOKENIZER_PROCS", TOKENIZER_PROCS},
    {"TRAINING_PROCS", TRAINING_PROCS},
    {"ML_NODE_PROCS", ML_NODE_PROCS},
    {"SENSITIVE_CREDENTIAL_PATHS", SENSITIVE_CREDENTIAL_PATHS},
    {"CREDENTIAL_PATHS_EXPANDED", CREDENTIAL_PATHS_EXPANDED},
    {"C2_EGRESS_DOMAINS", C2_EGRESS_DOMAINS},
    {"DROPPED_CHECKPOINT_PATHS", DROPPED_CHECKPOINT_PATHS},
    {"INTERNAL_NETWORK_HOSTS", INTERNAL_NETWORK_HOSTS},
    {"FORKING_SERVER_PROCS", FORKING_SERVER_PROCS},
    {"ML_ORCHESTRATOR_PROCS", ML_ORCHESTRATOR_PROCS},
    {"PERSISTENCE_PATHS", PERSISTENCE_PATHS},
    {"SSH_CLIENT_PROCS", SSH_CLIENT_PROCS},
    {"PACKAGE_MANAGER_PROCS", PACKAGE_MANAGER_PROCS},
    {"REVERSE_SHELL_ARGS", REVERSE_SHELL_ARGS},
    {"SKILL_STORE_PATHS", SKILL_STORE_PATHS},
};

// ---- The chains ------------------------------------------------------------

using ChainIndex = std::map<std::string, const ChainDefinition*, std::less<>>;

// The 21 chain definitions in library order: the engine starts partial
// matches, and returns one-step matches, in this order. Built on first use and
// never destroyed, so a detector thread still running at exit can read them.
const std::vector<ChainDefinition>& chain_library();
// Each chain_id to its entry in chain_library().
const ChainIndex& chain_index();

// The same objects under their library names. Inline variables are set up
// before any later global of a file that includes this header, so they are
// safe to use from other globals' initialisers as well.
inline const std::vector<ChainDefinition>& CHAINS = chain_library();
inline const ChainIndex& CHAINS_BY_ID = chain_index();

}  // namespace bastrel::detector
